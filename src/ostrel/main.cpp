// ostrel: keeps named documents for backup repositories, served over HTTP
// on the loopback address.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hxutil/log.h"
#include "ostrel/startup.h"

int main(int argc, char** argv) {
  hxutil::init();
  std::vector<std::string> args(argv, argv + argc);
  int status = ostrel::runService(args);
  std::fflush(nullptr);
  // Request and profiling threads may still be running: end without
  // tearing down globals underneath them.
  _exit(status);
}
