/*
 * Formats and writes levelled log lines. Each Log function picks one of four function-local static
 * LineLoggers, hxlog drops lines below the atomic minimum level, and LineLogger::output builds the
 * whole line and writes it under that logger's own mutex. init() touches all four loggers, then
 * stores the home and configuration directories that initAppDirs returns; GetHomeDir and
 * GetConfigHome hand these out by reference. The request variants prefix each message with the
 * client address and the tracking headers.
 */
#include "hxutil/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>


namespace hxutil {

namespace {

// Written only during start-up, before any request thread exists; atomic
// so that tests changing the level stay race-free.
std::atomic<Level> minLevel{LevelInfo};
// Set only by init(); read before init() they hold default-constructed strings.
std::string halvexHome;
std::string configHome;

void hxlog(Level level, LineLogger& logger, const SourceLocation& where,
           std::string_view message) {
  // Levels compare as plain integers: with the minimum at LevelWarning (2), LogInfo (1) is dropped
  // and LogError (3) is written.
  if (level < minLevel.load(std::memory_order_relaxed)) return;
  logger.output(where, message);
}

}  // namespace

void LineLogger::output(const SourceLocation& where, std::string_view message) {
  std::string_view file = where.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line;
  // 27 is the stamp's length ("YYYY/MM/DD HH:MM:SS.uuuuuu "), 12 covers a ten-digit line number
  // plus ": ", and 1 is the line feed.
  line.reserve(prefix_.size() + 27 + file.size() + 12 + message.size() + 1);

  // The clock is read under the lock, so two threads sharing a logger cannot write their lines out
  // of stamp order.
  MutexLock lock(mu_);
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  // Microseconds come from truncating nanoseconds: 123456789 ns prints as ".123456".
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
  line.append(prefix_);
  line.append(stamp, static_cast<size_t>(n));
  line.append(file);
  line.push_back(':');
  line.append(std::to_string(where.line()));
  line.append(": ");
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  // One write per line: loggers sharing a stream rely on it. A failed or
  // short write is not reported.
  while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

// Each logger is built on its first call; C++ makes that first construction thread-safe.
LineLogger& DebugLogger() {
  static LineLogger logger(STDOUT_FILENO, "DEBUG: ");
  return logger;
}
LineLogger& InfoLogger() {
  static LineLogger logger(STDOUT_FILENO, " INFO: ");
  return logger;
}
LineLogger& ErrorLogger() {
  // Only errors go to stderr; the other three loggers share stdout.
  static LineLogger logger(STDERR_FILENO, "ERROR: ");
  return logger;
}
LineLogger& WarnLogger() {
  static LineLogger logger(STDOUT_FILENO, " WARN: ");
  return logger;
}

void init() {
  DebugLogger();
  InfoLogger();
  ErrorLogger();
  WarnLogger();

  // Logged from the configuration code, so the lines name it as their call site.
  AppDirs dirs = initAppDirs();
  halvexHome = std::move(dirs.home);
  configHome = std::move(dirs.config);
}

void SetLogLevel(Level level) { minLevel.store(level, std::memory_order_relaxed); }
Level GetLogLevel() { return minLevel.load(std::memory_order_relaxed); }
const std::string& GetHomeDir() { return halvexHome; }
const std::string& GetConfigHome() { return configHome; }

void LogInfo(std::string_view message, SourceLocation where) {
  hxlog(LevelInfo, InfoLogger(), where, message);
}
void LogWarning(std::string_view message, SourceLocation where) {
  hxlog(LevelWarning, WarnLogger(), where, message);
}
void LogError(std::string_view message, SourceLocation where) {
  hxlog(LevelError, ErrorLogger(), where, message);
}

void LogInfoR(const Request& r, std::string_view message, SourceLocation where) {
  // Built before the level test, as every request line's values are.
  std::string tracking = getTrackingStr(r);
  // Returns before the line text is built; hxlog then tests the level again.
  if (LevelInfo < GetLogLevel()) return;
  std::string text;
  // The extra 6 bytes are the two " - " separators.
  text.reserve(r.remoteAddr.size() + tracking.size() + message.size() + 6);
  text.append(r.remoteAddr).append(" - ").append(tracking).append(" - ").append(message);
  hxlog(LevelInfo, InfoLogger(), where, text);
}

void LogDebugR(const Request& r, std::string_view message, SourceLocation where) {
  std::string tracking = getTrackingStr(r);
  if (LevelDebug < GetLogLevel()) return;
  std::string text;
  text.reserve(r.remoteAddr.size() + tracking.size() + message.size() + 6);
  text.append(r.remoteAddr).append(" - ").append(tracking).append(" - ").append(message);
  hxlog(LevelDebug, DebugLogger(), where, text);
}

// An absent header leaves its brackets empty: only TUSER "u1" set gives "[][u1][]".
std::string getTrackingStr(const Request& r) {
  std::string out = "[";
  out.append(r.headers.get("TIP")).append("][");
  out.append(r.headers.get("TUSER")).append("][");
  out.append(r.headers.get("TACTION")).append("]");
  return out;
}

}  // namespace hxutil
