// Load for bench/memory.sh, over raw keep-alive sockets.
//
//   memory_client idle PORT N VCPATH HOLD_SECONDS
//     opens N connections, makes one GET /list on each, prints "ready N"
//     and holds them open for HOLD_SECONDS (or until killed).
//   memory_client load PORT TOTAL CONNS VCDIR NVC
//     makes TOTAL requests over CONNS keep-alive connections: updates of a
//     1 KiB context, reads of it and listings, spread over the vaultcases
//     VCDIR/vc0 .. VCDIR/vc(NVC-1). Prints the count of replies that were
//     not 200 and exits 1 when there were any.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply (head plus Content-Length body); its status, or 0.
int readReply(int fd, std::string& buf) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      int status = std::atoi(buf.c_str() + 9);
      size_t len = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return status;
      }
    }
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

std::string get(const std::string& path, const std::string& vc) {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nVaultcasePath: " + vc + "\r\n\r\n";
}

std::string post(const std::string& path, const std::string& vc, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nVaultcasePath: " + vc +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int idle(int port, int n, const std::string& vc, int holdSeconds) {
  std::vector<int> fds;
  std::string buf;
  for (int i = 0; i < n; i++) {
    int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, get("/list", vc))) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    buf.clear();
    if (readReply(fd, buf) != 200) {
      std::fprintf(stderr, "connection %d: bad reply\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  for (int fd : fds) ::close(fd);
  return 0;
}

int load(int port, long total, int conns, const std::string& vcDir, int nvc) {
  std::atomic<long> next{0}, bad{0};
  const std::string body(1024, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; t++) {
    threads.emplace_back([&, t] {
      int fd = -1;
      std::string buf;
      for (long i = next++; i < total; i = next++) {
        const std::string vc = vcDir + "/vc" + std::to_string((i / 3 + t) % nvc);
        const std::string ctx = "/ctx" + std::to_string(t % 4);
        std::string req;
        switch (i % 3) {
          case 0: req = post(ctx, vc, body); break;
          case 1: req = get(ctx, vc); break;
          default: req = get("/list", vc); break;
        }
        int status = 0;
        for (int attempt = 0; attempt < 2 && status == 0; attempt++) {
          if (fd < 0) {
            fd = connectTo(port);
            buf.clear();
          }
          if (fd >= 0 && sendAll(fd, req)) status = readReply(fd, buf);
          if (status == 0 && fd >= 0) {
            ::close(fd);
            fd = -1;
          }
        }
        // A read before the first update of the context finds nothing.
        if (status != 200 && !(status == 404 && i % 3 == 1)) bad++;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("done %ld requests, %ld failed\n", total, bad.load());
  return bad.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle" && argc == 6) {
    return idle(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  }
  if (mode == "load" && argc == 7) {
    return load(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: %s idle PORT N VCPATH HOLD_SECONDS\n"
               "       %s load PORT TOTAL CONNS VCDIR NVC\n",
               argv[0], argv[0]);
  return 2;
}
