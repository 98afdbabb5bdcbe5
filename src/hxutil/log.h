// Toolkit start-up and the four levelled line loggers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hxutil/mutex.h"
#include "hxutil/http/request.h"
#include "hxutil/thread_annotations.h"

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace hxutil {

// The call site of a logging operation: std::source_location where the
// compiler supports it; clang 14 (used for fuzzing) lacks the builtin, so
// fall back to the file and line builtins both compilers have.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

using Level = int64_t;
inline constexpr Level LevelDebug = 0;
inline constexpr Level LevelInfo = 1;
inline constexpr Level LevelWarning = 2;
inline constexpr Level LevelError = 3;

// A line logger: prefix, stream (fd) and a lock of its own; every line is
// handed to the stream in one write.
class LineLogger {
 public:
  LineLogger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  // Writes prefix, local date and time with microseconds, "file:line: ",
  // the message and a line feed (unless the message ends with one).
  void output(const SourceLocation& where, std::string_view message) EXCLUDES(mu_);
  void setFd(int fd) EXCLUDES(mu_) {  // tests redirect output
    MutexLock lock(mu_);
    fd_ = fd;
  }

 private:
  Mutex mu_;  // one line at a time, in clock order
  int fd_ GUARDED_BY(mu_);
  std::string prefix_;
};

// The toolkit's loggers, made by init().
LineLogger& DebugLogger();
LineLogger& InfoLogger();
LineLogger& ErrorLogger();
LineLogger& WarnLogger();

// Toolkit start-up: loggers, home directory (HALVEX_HOME or the working
// directory), configuration directory, and the two directory lines.
void init();

struct AppDirs {
  std::string home;    // HALVEX_HOME exactly, else the working directory, else "."
  std::string config;  // home + "/config", cleaned
};
// The directory part of init(): determines both directories, creates the
// configuration directory and logs them (and any trouble) from the
// configuration code, whose call sites the lines show.
AppDirs initAppDirs();

void SetLogLevel(Level level);
Level GetLogLevel();
const std::string& GetHomeDir();
const std::string& GetConfigHome();

void LogInfo(std::string_view message, SourceLocation where = SourceLocation::current());
void LogWarning(std::string_view message, SourceLocation where = SourceLocation::current());
void LogError(std::string_view message, SourceLocation where = SourceLocation::current());
void LogInfoR(const Request& r, std::string_view message,
              SourceLocation where = SourceLocation::current());
void LogDebugR(const Request& r, std::string_view message,
               SourceLocation where = SourceLocation::current());

// "[TIP][TUSER][TACTION]" from the request's headers.
std::string getTrackingStr(const Request& r);

}  // namespace hxutil
