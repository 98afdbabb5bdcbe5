// POST "/directories/add" and "/directories/delete": change the registered
// directories and save the configuration. The index is left alone; the next
// scan picks the change up.
#include <algorithm>
#include <string>

#include "hxutil/json/json.h"
#include "ostrel/store/directories.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/service_log.h"

namespace ostrel {

namespace {

AppErrorPtr decodeDirectory(Request& req, RouteParams& parsedURL, std::string& path) {
  hxutil::RecordTarget target("Directory");
  target.text("Path", path);
  if (hxutil::Error err = hxutil::ParseJsonObj(req, target)) {
    log(&parsedURL, {"Failed to parse request body:", err});
    return hxutil::makeAppError(err, "Failed to parse request body: " + err.text(), 400);
  }
  return nullptr;
}

// Saves the changed list; the change stays in memory when the save fails,
// so the next successful save writes it.
AppErrorPtr saveChange(RouteParams& parsedURL) REQUIRES(directoriesLock) {
  if (hxutil::Error err = saveDirectories()) {
    log(&parsedURL, {"Failed to save updated directories:", err});
    return hxutil::makeAppError(err, "Failed to save updated directories: " + err.text(), 500);
  }
  return nullptr;
}

}  // namespace

AppErrorPtr addDirectory(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string path;
  if (AppErrorPtr e = decodeDirectory(req, parsedURL, path)) return e;

  hxutil::WriterLock guard(directoriesLock);
  vcDirs.push_back(path);
  if (AppErrorPtr e = saveChange(parsedURL)) return e;
  log(&parsedURL, {"Directory added:", path});
  log(&parsedURL, {"Current directory list:", vcDirs});
  return nullptr;
}

AppErrorPtr removeDirectory(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string path;
  if (AppErrorPtr e = decodeDirectory(req, parsedURL, path)) return e;

  hxutil::WriterLock guard(directoriesLock);
  std::erase(vcDirs, path);
  if (AppErrorPtr e = saveChange(parsedURL)) return e;
  log(&parsedURL, {"Directory removed:", path});
  log(&parsedURL, {"Current directory list:", vcDirs});
  return nullptr;
}

}  // namespace ostrel
