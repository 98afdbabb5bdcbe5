// Load for bench/idle_connections.sh, over raw sockets.
//
//   idle_conns_client PORT SERVER_PID N PATH BYTES SECONDS LATENCY_CONNS
//
// Opens N connections to the service that send nothing, waits until the
// service holds them (its open sockets in /proc/SERVER_PID/fd) and reads its
// VmRSS before and after. Then, with the N still open, GETs PATH (a reply of
// BYTES bytes) over LATENCY_CONNS keep-alive connections for SECONDS and
// prints the percentiles of the reply times. Every wait is bounded: a service
// that stops accepting yields the figures reached so far.
//
// Exit status: 0 when all N were held and the targets met, 1 when not,
// 3 when this client cannot hold N descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_probe.h"

namespace {

using benchprobe::loopback;
using benchprobe::socketCount;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kTargetKiBPerConn = 8;
constexpr double kTargetP99Ms = 10;
// Descriptors kept free beside the N connections (latency connections,
// standard streams, /proc reads).
constexpr long kSpareFds = 100;
// Connections being opened at once.
constexpr size_t kInFlight = 256;
// A loopback connect that takes this long has had its SYN dropped: the
// service's accept queue is full.
constexpr auto kConnectTimeout = milliseconds(2000);
constexpr auto kOpenBound = std::chrono::seconds(60);
// How long the count of held connections may stay still before the service
// is taken to have stopped accepting, and the bound on the whole wait.
constexpr auto kAcceptStill = milliseconds(2000);
constexpr auto kAcceptBound = std::chrono::seconds(30);
constexpr auto kReplyTimeout = std::chrono::seconds(5);

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long rssKiB(int pid) { return benchprobe::statusKiB(pid, "VmRSS:"); }

// Closes with a reset: the client side is the one that closes, and 10,000
// sockets in TIME_WAIT would hold ports after the run.
void closeAbortive(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

struct Opened {
  std::vector<int> fds;
  std::string stopReason;  // why fewer than asked were opened
};

// Opens up to n connections, kInFlight at a time, each watched on `watch` for
// the service closing it. Stops at the first connect that times out or fails.
Opened openIdle(int port, long n, int watch) {
  Opened out;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const sockaddr_in sa = loopback(port);
  // In start order; an entry is still in flight while inFlight[fd] holds its
  // number (a descriptor closed and reused since has a later one).
  struct Pending {
    int fd;
    long number;
    Clock::time_point at;
  };
  std::deque<Pending> pending;
  std::vector<long> inFlight;
  long started = 0;
  size_t active = 0;
  const auto bound = Clock::now() + kOpenBound;
  auto finishOne = [&](int fd, bool ok) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    inFlight[static_cast<size_t>(fd)] = 0;
    active--;
    if (!ok) {
      ::close(fd);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &ev);
    out.fds.push_back(fd);
  };
  for (;;) {
    if (out.stopReason.empty() && started < n && Clock::now() > bound) {
      out.stopReason = "still opening after " + std::to_string(kOpenBound.count()) + " s";
    }
    while (out.stopReason.empty() && started < n && active < kInFlight) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        out.stopReason = std::string("socket: ") + std::strerror(errno);
        break;
      }
      started++;
      if (static_cast<size_t>(fd) >= inFlight.size()) inFlight.resize(static_cast<size_t>(fd) + 1024);
      inFlight[static_cast<size_t>(fd)] = started;
      active++;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        finishOne(fd, true);
        continue;
      }
      if (errno != EINPROGRESS) {
        out.stopReason = std::string("connect: ") + std::strerror(errno);
        finishOne(fd, false);
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      pending.push_back({fd, started, Clock::now()});
    }
    if (active == 0) break;
    epoll_event evs[256];
    int k = ::epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < k; i++) {
      int fd = evs[i].data.fd;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 && out.stopReason.empty()) out.stopReason = std::string("connect: ") + std::strerror(err);
      finishOne(fd, err == 0);
    }
    while (!pending.empty()) {
      const Pending p = pending.front();
      if (inFlight[static_cast<size_t>(p.fd)] != p.number) {
        pending.pop_front();
        continue;
      }
      if (Clock::now() - p.at < kConnectTimeout) break;
      pending.pop_front();
      if (out.stopReason.empty()) {
        out.stopReason = "a connect got no answer within " + std::to_string(kConnectTimeout.count()) +
                         " ms (the service's accept queue is full)";
      }
      finishOne(p.fd, false);
    }
  }
  ::close(ep);
  return out;
}

// Waits until the service holds `want` sockets more than `base`, or the count
// stays still for kAcceptStill; returns how many more it holds.
long awaitHeld(int pid, long base, long want) {
  const auto start = Clock::now();
  long last = -1;
  auto lastChange = start;
  for (;;) {
    long held = socketCount(pid) - base;
    if (held >= want) return held;
    if (held != last) {
      last = held;
      lastChange = Clock::now();
    }
    if (Clock::now() - lastChange > kAcceptStill || Clock::now() - start > kAcceptBound) return last;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// VmRSS once two readings 250 ms apart agree within 64 KiB (at most 5 s).
long settledRss(int pid) {
  long prev = rssKiB(pid);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(milliseconds(250));
    long now = rssKiB(pid);
    if (std::labs(now - prev) <= 64) return now;
    prev = now;
  }
  return prev;
}

int connectWithin(int port, milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(wait.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(kReplyTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply; true when it is a 200 with a body of `bytes` bytes.
bool readReply(int fd, std::string& buf, size_t bytes) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= end + 4 + len) {
        bool ok = buf.compare(0, 13, "HTTP/1.1 200 ") == 0 && len == bytes;
        buf.erase(0, end + 4 + len);
        return ok;
      }
    }
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct Latencies {
  std::vector<long> ns;  // of the replies that came
  long failed = 0;
};

// GETs `path` over one keep-alive connection (opened again after a failure)
// until `until`.
Latencies getLoop(int port, const std::string& path, size_t bytes, Clock::time_point until) {
  Latencies out;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  int fd = -1;
  std::string buf;
  while (Clock::now() < until) {
    if (fd < 0) {
      fd = connectWithin(port, kConnectTimeout);
      buf.clear();
      if (fd < 0) {
        out.failed++;
        // A refused connect fails at once: no spinning on it.
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
    }
    const auto t0 = Clock::now();
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
              readReply(fd, buf, bytes);
    if (!ok) {
      out.failed++;
      ::close(fd);
      fd = -1;
      continue;
    }
    out.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// The p-th quantile of sorted values, in ms.
double quantileMs(const std::vector<long>& sorted, double p) {
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID N PATH BYTES SECONDS LATENCY_CONNS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const long n = std::atol(argv[3]);
  const std::string path = argv[4];
  const size_t bytes = std::strtoul(argv[5], nullptr, 10);
  const int seconds = std::atoi(argv[6]);
  const int latencyConns = std::atoi(argv[7]);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max != RLIM_INFINITY && static_cast<long>(rl.rlim_max) < n + kSpareFds) {
    std::printf("client: descriptor hard limit (ulimit -Hn) is %ld, below the %ld that %ld connections need; "
                "raise it or lower CONNS\n",
                static_cast<long>(rl.rlim_max), n + kSpareFds, n);
    return 3;
  }

  const long baseSockets = socketCount(pid);
  const long rssBefore = rssKiB(pid);
  if (baseSockets < 0 || rssBefore < 0) {
    std::printf("client: no process %d\n", pid);
    return 1;
  }

  int watch = ::epoll_create1(EPOLL_CLOEXEC);
  const auto openStart = Clock::now();
  Opened opened = openIdle(port, n, watch);
  const long nOpen = static_cast<long>(opened.fds.size());
  const long held = awaitHeld(pid, baseSockets, nOpen);
  const double heldAfter = secondsSince(openStart);
  const long rssWith = settledRss(pid);
  if (held < 0 || rssWith < 0) {
    std::printf("client: the service (pid %d) is gone\n", pid);
    return 1;
  }

  std::printf("idle connections: %ld asked, %ld opened, %ld held by the service after %.1f s%s%s\n", n, nOpen,
              held, heldAfter, opened.stopReason.empty() ? "" : "; stopped opening: ",
              opened.stopReason.c_str());
  const bool allHeld = held >= n;
  const double perConn = held > 0 ? static_cast<double>(rssWith - rssBefore) / static_cast<double>(held) : 0;
  const bool memOk = allHeld && perConn <= kTargetKiBPerConn;
  char cell[96] = "n/a";
  if (held > 0) std::snprintf(cell, sizeof cell, "%.1f KiB per connection", perConn);
  std::string memCell = cell;
  if (!allHeld) memCell += ", only " + std::to_string(held) + " of " + std::to_string(n) + " held";
  std::printf("memory: VmRSS %.1f MiB before, %.1f MiB with them: %s (target <= %ld KiB: %s)\n",
              static_cast<double>(rssBefore) / 1024, static_cast<double>(rssWith) / 1024, memCell.c_str(),
              kTargetKiBPerConn, memOk ? "ok" : allHeld ? "OVER" : "not reached");

  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<Latencies> per(static_cast<size_t>(latencyConns));
  std::vector<std::thread> threads;
  for (int t = 0; t < latencyConns; t++) {
    threads.emplace_back([&, t] { per[static_cast<size_t>(t)] = getLoop(port, path, bytes, until); });
  }
  for (auto& th : threads) th.join();
  std::vector<long> all;
  long failed = 0;
  for (auto& l : per) {
    all.insert(all.end(), l.ns.begin(), l.ns.end());
    failed += l.failed;
  }
  std::sort(all.begin(), all.end());
  const bool latOk = !all.empty() && failed == 0 && quantileMs(all, 0.99) < kTargetP99Ms;
  std::string latCell = "no reply";
  if (!all.empty()) {
    std::snprintf(cell, sizeof cell, "p50 %.3f ms, p99 %.3f ms", quantileMs(all, 0.5), quantileMs(all, 0.99));
    latCell = cell;
  }
  if (failed > 0) latCell += ", " + std::to_string(failed) + " failed";
  const double maxMs = all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6;
  std::printf("GET %zu bytes by id beside them, %d keep-alive conns, %d s: %s (max %.3f ms over %zu replies; "
              "target p99 < %.0f ms: %s)\n",
              bytes, latencyConns, seconds, latCell.c_str(), maxMs, all.size(), kTargetP99Ms,
              latOk ? "ok" : all.empty() || failed > 0 ? "not reached" : "OVER");

  // Any event on an idle connection means the service closed it (or wrote to it).
  std::vector<epoll_event> evs(static_cast<size_t>(std::max<long>(nOpen, 1)));
  int closed = ::epoll_wait(watch, evs.data(), static_cast<int>(evs.size()), 0);
  std::printf("idle connections the service closed during the run: %d of %ld\n", std::max(closed, 0), nOpen);
  for (int fd : opened.fds) closeAbortive(fd);
  ::close(watch);
  return allHeld && memOk && latOk ? 0 : 1;
}
