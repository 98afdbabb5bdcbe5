#include "ostrel/service_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "hxutil/fd_write.h"
#include "hxutil/mutex.h"

namespace ostrel {

namespace {

std::atomic<int> gLogFd{STDERR_FILENO};
// Held only for the write itself, so lines of concurrent requests never
// interleave; nothing else is locked while it is held.
hxutil::Mutex gLogWriteLock;

std::string linePrefix(const hxutil::RouteParams* parsedURL, time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += " [";
  const std::string* tag = nullptr;
  if (parsedURL != nullptr) {
    auto it = parsedURL->find("id");
    if (it != parsedURL->end()) tag = &it->second;
  }
  line += tag != nullptr ? *tag : std::string("SYSTEM");
  line += "] -";
  return line;
}

}  // namespace

LogPart::LogPart(const std::vector<std::string>& list) {
  text.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(list[i]);
  }
  text.push_back(']');
}

std::string formatLogLine(const hxutil::RouteParams* parsedURL,
                          std::initializer_list<LogPart> argsIn, time_t when) {
  std::string line = linePrefix(parsedURL, when);
  for (const LogPart& part : argsIn) {
    line += ' ';
    line += part.text;
  }
  line += '\n';
  return line;
}

void log(const hxutil::RouteParams* parsedURL, std::initializer_list<LogPart> argsIn) {
  std::string line = formatLogLine(parsedURL, argsIn, time(nullptr));
  hxutil::MutexLock guard(gLogWriteLock);
  const int fd = gLogFd.load();
  // One write for the whole line; a failure is ignored. Only an
  // interrupted or partial write is continued so the line is not lost.
  hxutil::writeAllBestEffort(fd, line);
}

void setServiceLogFd(int fd) { gLogFd.store(fd); }

}  // namespace ostrel
