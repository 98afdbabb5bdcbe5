/*
 * Points the toolkit's four loggers at one anonymous in-memory file for the life of a LogCapture,
 * which reads it back as text, lines or matching lines. ServedRouter calls Listen in its
 * constructor, runs Serve on its own thread, and on destruction calls Shutdown before joining that
 * thread.
 */
#include "support/router_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "hxutil/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  fd_ = memfd_create("log-capture", MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  // With O_APPEND, every logger's write lands at the end of the file, whatever offset the
  // descriptor holds.
  fcntl(fd_, F_SETFL, O_APPEND);
  hxutil::DebugLogger().setFd(fd_);
  hxutil::InfoLogger().setFd(fd_);
  hxutil::WarnLogger().setFd(fd_);
  hxutil::ErrorLogger().setFd(fd_);
}

LogCapture::~LogCapture() {
  // Debug, Info and Warn go back to standard output and Error to standard error, not to whatever
  // they used before.
  hxutil::DebugLogger().setFd(STDOUT_FILENO);
  hxutil::InfoLogger().setFd(STDOUT_FILENO);
  hxutil::WarnLogger().setFd(STDOUT_FILENO);
  hxutil::ErrorLogger().setFd(STDERR_FILENO);
  ::close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // pread at an explicit offset leaves the descriptor's own offset alone; the loop ends when a
    // read returns 0 or fails.
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::grep(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

ServedRouter::ServedRouter(std::unique_ptr<hxutil::Router> router) : router_(std::move(router)) {
  // A failed Listen throws before any thread starts, so the destructor never runs for it.
  if (hxutil::Error err = router_->Listen()) throw std::runtime_error(err.text());
  thread_ = std::thread([this] { (void)router_->Serve(); });
}

ServedRouter::~ServedRouter() {
  router_->Shutdown();
  thread_.join();
}

std::string ServedRouter::url(const std::string& pathAndQuery, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
}

}  // namespace testsupport
