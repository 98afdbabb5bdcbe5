#include "ostrel/pprof.h"

// Asio's fences are not on the synchronous paths used here; GCC warns about
// them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
using tcp = asio::ip::tcp;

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
#endif

PprofReply cpuProfile([[maybe_unused]] const std::string& rawQuery) {
  PprofReply reply;
#ifdef OSTREL_HAVE_PROFILER
  long long seconds = 0;
  {
    std::string text = queryValue(rawQuery, "seconds");
    char* end = nullptr;
    seconds = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || seconds <= 0) seconds = 30;
  }
  static std::atomic<unsigned> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  std::string file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-cpu-" +
                     std::to_string(getpid()) + "-" + std::to_string(counter++) + ".prof";
  if (ProfilerStart(file.c_str()) == 0) {
    reply.status = 500;
    reply.body = "Could not enable CPU profiling: profiler already in use\n";
    return reply;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  auto [data, err] = hxutil::fs().readFile(file);
  hxutil::fs().remove(file);
  if (err) {
    reply.status = 500;
    reply.body = "Could not read CPU profile: " + err.text() + "\n";
    return reply;
  }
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

void serveConnection(tcp::socket socket, const std::vector<std::string>& args) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(socket, buffer, parser, ec);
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
      http::write_header(socket, sr, ec);
    } else {
      http::write(socket, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void acceptLoop(std::shared_ptr<asio::io_context> io, std::shared_ptr<tcp::acceptor> acceptor,
                std::shared_ptr<const std::vector<std::string>> args) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(*io);
    acceptor->accept(socket, ec);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      continue;
    }
    std::thread([s = std::move(socket), args]() mutable { serveConnection(std::move(s), *args); }).detach();
  }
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

void startPprofListener(int64_t port, std::vector<std::string> args) {
  if (port < 0 || port > 65535) return;  // cannot listen there; silently
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  beast::error_code ec;
  acceptor->open(tcp::v6(), ec);
  if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  auto sharedArgs = std::make_shared<const std::vector<std::string>>(std::move(args));
  std::thread(acceptLoop, io, acceptor, sharedArgs).detach();
}

}  // namespace ostrel
