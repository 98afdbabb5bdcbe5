// Captures the service's own log lines in a file for the life of the object.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/service_log.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace testsupport {

class ServiceLogCapture {
 public:
  ServiceLogCapture() : path_(dir_.sub("service.log")) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ostrel::setServiceLogFd(fd_);
  }
  ~ServiceLogCapture() {
    ostrel::setServiceLogFd(STDERR_FILENO);
    ::close(fd_);
  }
  ServiceLogCapture(const ServiceLogCapture&) = delete;
  ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

  std::string text() const { return slurp(path_); }
  // How many bytes were captured so far: a mark for messagesSince().
  size_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  std::vector<std::string> lines() const { return splitLines(text()); }
  // The lines without their date and time: "[SYSTEM] - ...".
  std::vector<std::string> messages() const { return messagesSince(0); }
  // The messages captured after `mark` (a size() taken earlier).
  std::vector<std::string> messagesSince(size_t mark) const {
    const std::string all = text();
    std::vector<std::string> out;
    for (const std::string& line : splitLines(all.substr(std::min(mark, all.size())))) {
      out.push_back(line.size() > 20 ? line.substr(20) : "");
    }
    return out;
  }

 private:
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
