// Captures the service's own log lines in a file for the life of the object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/service_log.h"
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

  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines without their date and time: "[SYSTEM] - ...".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(line.size() > 20 ? line.substr(20) : "");
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
