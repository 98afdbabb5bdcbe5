// The service's start-up sequence, from the command line to the serve loop.
#pragma once

#include <string>
#include <vector>

#include "hxutil/config.h"
#include "hxutil/http/router.h"
#include "hxutil/status.h"

namespace ostrel {

// The whole life of the process after the toolkit's start-up: options,
// home lock, profiling listener, log level, journal, configuration,
// directories, index, router. Returns the exit status (0 once the serve
// loop ends); option errors return 2, a home that cannot be locked (another
// service holds it) returns 1, configuration errors end the process with 1.
int runService(const std::vector<std::string>& argv);

// The configuration file's content: an empty configuration when the file
// is absent (no such file, or a path component that is not a directory);
// any other failure to examine, read or decode it is an error.
hxutil::Result<hxutil::ConfigFile> readServiceConfig();

// Sets config(), or prints "Failed to open ostrel.json: " and the cause on
// standard output and ends the process with status 1.
void loadConfig();

// Adds the 18 routes to a router, in the order they are tried.
void registerRoutes(hxutil::Router& router);

// Builds the router on 127.0.0.1:<port>, registers the route table, adds
// the profiling listener when asked for, and serves; returns when the
// serve loop ends.
void startRouter(const std::vector<std::string>& argv);

// The route table in the order routes are tried: method, pattern.
std::vector<std::pair<std::string, std::string>> routeTable();

}  // namespace ostrel
