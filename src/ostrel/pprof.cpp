#include "ostrel/pprof.h"

// Asio's fences are not on the synchronous paths used here; GCC warns about
// them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifdef OSTREL_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "hxutil/fs.h"

namespace ostrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string indexPage() {
  return "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
         "<a href=\"profile\">profile</a>: CPU profile; add ?seconds=N (default 30)<br>\n"
         "<a href=\"symbol\">symbol</a>: symbol look-up of program counters<br>\n"
         "<a href=\"trace\">trace</a>: the threads of this process and their states<br>\n"
         "</body>\n</html>\n";
}

#ifdef OSTREL_HAVE_PROFILER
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
std::mutex profilerMu;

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
#endif

PprofReply cpuProfile([[maybe_unused]] const std::string& rawQuery) {
  PprofReply reply;
#ifdef OSTREL_HAVE_PROFILER
  static const std::string kStartFailed = "Could not enable CPU profiling: ";
  long long seconds = 0;
  {
    std::string text = queryValue(rawQuery, "seconds");
    char* end = nullptr;
    seconds = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || seconds <= 0) seconds = 30;
  }
  std::unique_lock lock(profilerMu, std::try_to_lock);
  ProfilerState state{};
  if (lock.owns_lock()) ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) return profileFailure(kStartFailed, "profiler already in use");

  // The profiler opens its file by name, so the name lies in a fresh
  // directory that only we can enter (mkdtemp makes it 0700): nobody can
  // put a link or anything else there in its place.
  auto& fs = hxutil::fs();
  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-cpu-XXXXXX";
  std::string dir = pattern;
  if (::mkdtemp(dir.data()) == nullptr) {
    return profileFailure(kStartFailed, hxutil::Error::sys(errno, "mkdtemp", pattern).text());
  }
  const std::string file = dir + "/cpu.prof";
  auto opened = fs.open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (opened.err) {
    (void)fs.remove(dir);
    return profileFailure(kStartFailed, opened.err.text());
  }
  const int fd = opened.value;
  auto cleanUp = [&] {
    (void)fs.close(fd, file);
    (void)fs.remove(file);
    (void)fs.remove(dir);
  };
  errno = 0;
  if (ProfilerStart(file.c_str()) == 0) {
    int e = errno;
    cleanUp();
    return profileFailure(kStartFailed, e != 0 ? hxutil::Error::sys(e, "start profiler", file).text()
                                               : "the profiler did not start");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  // Read through our own descriptor: it names the file we created.
  auto [data, readErr] = readWhole(fd, file);
  cleanUp();
  if (readErr) return profileFailure("Could not read CPU profile: ", readErr.text());
  reply.contentType = "application/octet-stream";
  reply.body = std::move(data);
#else
  reply.status = 501;
  reply.body = "CPU profiling is not available in this build\n";
#endif
  return reply;
}

// The executable's own function symbols (from its .symtab, which the
// dynamic loader does not know), keyed by run-time start address.
class ExecutableSymbols {
 public:
  static const ExecutableSymbols& get() {
    static ExecutableSymbols* table = new ExecutableSymbols();
    return *table;
  }
  // The name of the function that holds `pc`, "" when none.
  std::string lookup(uintptr_t pc) const {
    auto it = byStart_.upper_bound(pc);
    if (it == byStart_.begin()) return "";
    --it;
    if (pc >= it->first + std::max<uint64_t>(it->second.size, 1)) return "";
    return it->second.name;
  }

 private:
  struct Sym {
    uint64_t size;
    std::string name;
  };

  ExecutableSymbols() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;  // the first object is the executable
        },
        &bias);
    auto [image, err] = hxutil::fs().readFile("/proc/self/exe");
    if (err || image.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > image.size()) {
      return;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& sh : sections) {
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size()) continue;
      size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t i = 0; i < count; ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
        const char* name = image.data() + strtab.sh_offset + sym.st_name;
        size_t len = strnlen(name, strtab.sh_size - sym.st_name);
        byStart_[bias + sym.st_value] = Sym{sym.st_size, std::string(name, len)};
      }
    }
  }

  std::map<uintptr_t, Sym> byStart_;
};

std::string demangle(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string symbolName(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    return demangle(info.dli_sname);
  }
  std::string name = ExecutableSymbols::get().lookup(pc);
  return name.empty() ? name : demangle(name.c_str());
}

PprofReply symbols(const std::string& method, const std::string& rawQuery, const std::string& body) {
  PprofReply reply;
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
  auto [fd, openErr] = fs.openDir("/proc/self/task");
  if (openErr) {
    reply.status = 500;
    reply.body = openErr.text() + "\n";
    return reply;
  }
  auto [names, listErr] = fs.readDirNames(fd, "/proc/self/task");
  fs.close(fd, "/proc/self/task");
  if (listErr) {
    reply.status = 500;
    reply.body = listErr.text() + "\n";
    return reply;
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out = "threads: " + std::to_string(names.size()) + "\n";
  for (const auto& tid : names) {
    auto [stat, err] = fs.readFile("/proc/self/task/" + tid + "/stat");
    if (err) continue;  // the thread ended meanwhile
    size_t open = stat.find('(');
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

constexpr size_t kHeadLimit = 1u << 20;
constexpr size_t kBodyLimit = 1u << 20;

// A connected socket as a synchronous stream whose every read and write
// fails with timed_out once the peer has let it wait for the idle time.
class IdleBoundedSocket {
 public:
  IdleBoundedSocket(int fd, std::chrono::milliseconds idle)
      : fd_(fd), idleMs_(static_cast<int>(std::clamp<int64_t>(idle.count(), 0, INT_MAX))) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(buffers, POLLIN, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(buffers, POLLOUT, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  size_t transfer(const Buffers& buffers, short events, beast::error_code& ec) {
    iovec iov[16];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16;
         ++it) {
      auto b = *it;
      if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      pollfd pfd{fd_, events, 0};
      int rc = ::poll(&pfd, 1, idleMs_);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (rc == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      // Never block past the poll: a large send would otherwise wait for
      // the peer to take all of it.
      ssize_t n = events == POLLIN ? ::recvmsg(fd_, &msg, MSG_DONTWAIT)
                                   : ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (n == 0 && events == POLLIN) {
        ec = asio::error::eof;
        return 0;
      }
      return static_cast<size_t>(n);
    }
  }

  int fd_;
  int idleMs_;
};

void serveConnection(int fd, const std::vector<std::string>& args, std::chrono::milliseconds idle) {
  IdleBoundedSocket stream(fd, idle);
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    PprofReply reply = servePprof(std::string(req.method_string()), path, rawQuery, req.body(), args);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  ::shutdown(fd, SHUT_WR);
}

void startDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

PprofServerOptions withDefaults(PprofServerOptions options) {
  if (!options.startThread) options.startThread = startDetached;
  return options;
}

}  // namespace

PprofReply servePprof(const std::string& method, const std::string& path, const std::string& rawQuery,
                      const std::string& body, const std::vector<std::string>& args) {
  PprofReply reply;
  if (path == "/debug/pprof/") {
    reply.contentType = "text/html; charset=utf-8";
    reply.body = indexPage();
  } else if (path == "/debug/pprof/cmdline") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) reply.body += '\0';
      reply.body += args[i];
    }
  } else if (path == "/debug/pprof/profile") {
    return cpuProfile(rawQuery);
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

hxutil::Result<int> listenAnyAddress(int family, uint16_t port) {
  hxutil::Result<int> out;
  out.value = -1;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* op) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    out.err = hxutil::Error::withCode(
        e, std::string(family == AF_INET6 ? "listen tcp6 :" : "listen tcp4 :") + std::to_string(port) + ": " + op +
               ": " + hxutil::errnoText(e));
    return out;
  };
  if (fd < 0) return fail("socket");
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("setsockopt");
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  out.value = fd;
  return out;
}

hxutil::Result<int> listenEveryAddress(uint16_t port, const ListenFn& listenFn) {
  auto v6 = listenFn(AF_INET6, port);
  switch (v6.err.code()) {
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EADDRNOTAVAIL:
    case ENOPROTOOPT:
      // No IPv6 here (or no dual stack): IPv4 is every address there is.
      return listenFn(AF_INET, port);
    default:
      return v6;
  }
}

PprofServer::PprofServer(std::vector<std::string> args, PprofServerOptions options)
    : args_(std::move(args)), options_(withDefaults(std::move(options))) {}

PprofServer::~PprofServer() { shutdown(); }

hxutil::Error PprofServer::listen(uint16_t port, const ListenFn& listenFn) {
  auto [fd, err] = listenEveryAddress(port, listenFn);
  if (err) return err;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::lock_guard lock(mu_);
  listenFd_ = fd;
  boundPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return {};
}

void PprofServer::serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listenFd_ < 0) return;
    serving_ = true;
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM) {
        // Out of resources for now: wait and try again.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      break;
    }
    backoff = std::chrono::milliseconds(5);
    {
      std::lock_guard lock(mu_);
      if (stopping_ || conns_.size() >= static_cast<size_t>(std::max(options_.maxConnections, 0))) {
        ::close(fd);
        continue;
      }
      conns_.insert(fd);
    }
    try {
      options_.startThread([this, fd] { connectionMain(fd); });
    } catch (const std::exception&) {
      // No thread for it: this connection alone is dropped.
      release(fd);
    }
  }
  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
}

void PprofServer::connectionMain(int fd) {
  try {
    serveConnection(fd, args_, options_.idleTimeout);
  } catch (const std::exception&) {
    // A failure inside one connection ends that connection only.
  }
  release(fd);
}

void PprofServer::release(int fd) {
  // Closed under the lock, so shutdown() never touches a reused number.
  std::lock_guard lock(mu_);
  conns_.erase(fd);
  ::close(fd);
  cv_.notify_all();
}

void PprofServer::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return !serving_ && conns_.empty(); });
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void startPprofListener(int64_t port, std::vector<std::string> args) {
  if (port < 0 || port > 65535) return;  // cannot listen there; silently
  // Serves for the rest of the process.
  auto* server = new PprofServer(std::move(args));
  if (server->listen(static_cast<uint16_t>(port))) {
    delete server;
    return;
  }
  try {
    std::thread([server] { server->serve(); }).detach();
  } catch (const std::exception&) {
    delete server;
  }
}

}  // namespace ostrel
