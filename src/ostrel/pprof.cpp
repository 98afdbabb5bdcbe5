// The profiling pages.
#include "ostrel/pprof.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef OSTREL_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "hxutil/fs/fs.h"
#include "hxutil/mutex.h"
#include "hxutil/waiting.h"
#include "hxutil/thread_annotations.h"
#include "ostrel/pprof_symbols.h"

namespace ostrel {

namespace {

// A fixed HTML page that links the four pages servePprof answers, by paths relative to
// "/debug/pprof/".
std::string indexPage() {
  return "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
         "<a href=\"profile\">profile</a>: CPU profile; add ?seconds=N (default 30)<br>\n"
         "<a href=\"symbol\">symbol</a>: symbol look-up of program counters<br>\n"
         "<a href=\"trace\">trace</a>: the threads of this process and their states<br>\n"
         "</body>\n</html>\n";
}

#ifdef OSTREL_HAVE_PROFILER
// Returns the value of the first "&"-separated pair whose key equals `key`, with no decoding. A
// bare key yields "", as a missing one does; "a=1&seconds=5" gives "5" for "seconds".
std::string queryValue(const std::string& rawQuery, const std::string& key) {
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t end = rawQuery.find('&', pos);
    if (end == std::string::npos) end = rawQuery.size();
    std::string pair = rawQuery.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

// The profiler is one per process: one profile at a time.
hxutil::Mutex profilerMu;

constexpr const char* kStartFailed = "Could not enable CPU profiling: ";
constexpr const char* kInUse = "profiler already in use";

PprofReply profileFailure(const std::string& prefix, const std::string& cause) {
  PprofReply reply;
  reply.status = 500;
  reply.body = prefix + cause + "\n";
  return reply;
}

// Reads the whole file behind `fd` from its start.
hxutil::Result<std::string> readWhole(int fd, const std::string& path) {
  hxutil::Result<std::string> out;
  char buf[64 * 1024];
  off_t offset = 0;
  for (;;) {
    // pread reads from an explicit offset, so the descriptor's own position does not matter. An
    // interrupted read is retried, and any other error discards what was read.
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = hxutil::Error::sys(errno, "read", path);
      out.value.clear();
      return out;
    }
    if (n == 0) return out;
    out.value.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// One profile of `seconds`, taken and read back.
PprofReply profileLocked(long long seconds, const std::function<bool()>& clientGone) REQUIRES(profilerMu) {
  PprofReply reply;
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // The mutex only keeps out these requests. The profiler's own state also catches a profile
  // started any other way in the process.
  if (state.enabled) return profileFailure(kStartFailed, kInUse);

  // The profiler opens its file by name, so the name lies in a fresh
  // directory that only we can enter (mkdtemp makes it 0700): nobody can
  // put a link or anything else there in its place.
  auto& fs = hxutil::fs();
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-cpu-XXXXXX";
  std::string dir = pattern;
  if (::mkdtemp(dir.data()) == nullptr) {
    return profileFailure(kStartFailed, hxutil::Error::sys(errno, "mkdtemp", pattern).text());
  }
  const std::string file = dir + "/cpu.prof";
  // The file is created exclusively before the profiler starts, so the descriptor kept here refers
  // to the file the profiler then opens by the same name.
  auto opened = fs.open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (opened.err) {
    (void)fs.remove(dir);
    return profileFailure(kStartFailed, opened.err.text());
  }
  const int fd = opened.value;
  // The file is removed before its directory, which must be empty to go.
  auto cleanUp = [&] {
    (void)fs.close(fd, file);
    (void)fs.remove(file);
    (void)fs.remove(dir);
  };
  // errno is cleared so that a failure that sets none is reported as such, not with a stale code.
  errno = 0;
  if (ProfilerStart(file.c_str()) == 0) {
    int e = errno;
    cleanUp();
    return profileFailure(kStartFailed, e != 0 ? hxutil::Error::sys(e, "start profiler", file).text()
                                               : "the profiler did not start");
  }
  // Until the time is up, or until nobody waits for the profile.
  constexpr long long kMostSeconds = 100LL * 365 * 24 * 3600;
  // The cap keeps now plus the duration inside the clock's range: a request for 10^12 seconds
  // profiles for 3153600000.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kMostSeconds));
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    if (clientGone && clientGone()) break;
    // Sleeps at most 100 ms at a time, so a departed client ends the profile within about that
    // long.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
  ProfilerStop();
  // Read through our own descriptor: it names the file we created.
  auto [data, readErr] = readWhole(fd, file);
  cleanUp();
  if (readErr) return profileFailure("Could not read CPU profile: ", readErr.text());
  reply.contentType = "application/octet-stream";
  reply.body = std::move(data);
  return reply;
}
#endif

PprofReply cpuProfile([[maybe_unused]] const std::string& rawQuery,
                      [[maybe_unused]] const std::function<bool()>& clientGone) {
  PprofReply reply;
#ifdef OSTREL_HAVE_PROFILER
  long long seconds = 0;
  {
    std::string text = queryValue(rawQuery, "seconds");
    char* end = nullptr;
    // Anything but a whole positive decimal number means 30: "5s", "0" and "-3" all do. An
    // overflowing value comes back from strtoll as LLONG_MAX and is capped later.
    seconds = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || seconds <= 0) seconds = 30;
  }
  hxutil::beforeWaiting();  // a profile takes its seconds
  // A second profile request fails at once instead of queueing behind the one running.
  if (!profilerMu.tryLock()) return profileFailure(kStartFailed, kInUse);
  reply = profileLocked(seconds, clientGone);
  profilerMu.unlock();
#else
  reply.status = 501;
  reply.body = "CPU profiling is not available in this build\n";
#endif
  return reply;
}

PprofReply symbols(const std::string& method, const std::string& rawQuery, const std::string& body) {
  PprofReply reply;
  // A request that is not a POST and has no query receives only the count line, the reply a pprof
  // client gets when it probes for symbol look-up.
  if (method != "POST" && rawQuery.empty()) {
    reply.body = "num_symbols: 1\n";
    return reply;
  }
  const std::string& input = method == "POST" ? body : rawQuery;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find('+', pos);
    if (end == std::string::npos) end = input.size();
    std::string word = input.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    char* stop = nullptr;
    // Words are separated by "+", and strtoull with base 0 takes 0x hexadecimal, leading-0 octal
    // or decimal. Empty words, zero, trailing text and addresses with no symbol are skipped
    // silently; "4198400" is answered as "0x401000 <name>".
    unsigned long long pc = std::strtoull(word.c_str(), &stop, 0);
    if (pc == 0 || *stop != '\0') continue;
    std::string name = symbolName(static_cast<uintptr_t>(pc));
    if (name.empty()) continue;
    char addr[32];
    std::snprintf(addr, sizeof addr, "%#llx", pc);
    reply.body += std::string(addr) + " " + name + "\n";
  }
  return reply;
}

// From /proc/self/task/<tid>/stat: "tid (name) S ...".
PprofReply threads() {
  PprofReply reply;
  auto& fs = hxutil::fs();
  // /proc/self/task holds one entry per thread, named by its id.
  auto [fd, openErr] = fs.openDir("/proc/self/task");
  if (openErr) {
    reply.status = 500;
    reply.body = openErr.text() + "\n";
    return reply;
  }
  auto [names, listErr] = fs.readDirNames(fd, "/proc/self/task");
  (void)fs.close(fd, "/proc/self/task");  // only read from
  if (listErr) {
    reply.status = 500;
    reply.body = listErr.text() + "\n";
    return reply;
  }
  // Orders thread ids numerically without parsing them: shorter decimal strings come first, so "9"
  // precedes "10".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // The count covers every listed id, threads whose stat then cannot be read or parsed included.
  std::string out = "threads: " + std::to_string(names.size()) + "\n";
  for (const auto& tid : names) {
    auto [stat, err] = fs.readFile("/proc/self/task/" + tid + "/stat");
    if (err) continue;  // the thread ended meanwhile
    size_t open = stat.find('(');
    // The last ")" is taken because a thread name may itself contain one. The state letter follows
    // after a space, and a line too short to hold it is skipped.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    char state = stat[close + 2];
    const char* word = "unknown";
    switch (state) {
      case 'R': word = "running"; break;
      case 'S': word = "sleeping"; break;
      case 'D': word = "disk sleep"; break;
      case 'T': word = "stopped"; break;
      case 't': word = "tracing stop"; break;
      case 'Z': word = "zombie"; break;
      case 'X': word = "dead"; break;
      case 'I': word = "idle"; break;
      default: break;
    }
    out += "thread " + tid + " " + name + " " + std::string(1, state) + " (" + word + ")\n";
  }
  reply.body = std::move(out);
  return reply;
}

}  // namespace

PprofReply servePprof(const std::string& method, const std::string& path, const std::string& rawQuery,
                      const std::string& body, const std::vector<std::string>& args,
                      const std::function<bool()>& clientGone) {
  PprofReply reply;
  if (path == "/debug/pprof/") {
    reply.contentType = "text/html; charset=utf-8";
    reply.body = indexPage();
  } else if (path == "/debug/pprof/cmdline") {
    for (size_t i = 0; i < args.size(); ++i) {
      // Arguments are joined with NUL bytes, with no trailing one.
      if (i > 0) reply.body += '\0';
      reply.body += args[i];
    }
  } else if (path == "/debug/pprof/profile") {
    return cpuProfile(rawQuery, clientGone);
  } else if (path == "/debug/pprof/symbol") {
    return symbols(method, rawQuery, body);
  } else if (path == "/debug/pprof/trace") {
    return threads();
  } else if (path.rfind("/debug/pprof/", 0) == 0) {
    reply.status = 404;
    reply.body = "Unknown profile\n";
  } else {
    reply.status = 404;
    reply.body = "404 page not found\n";
  }
  return reply;
}

}  // namespace ostrel
