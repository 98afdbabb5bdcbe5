// What the kernel's TCP table says of a service's end of a connection, for
// tests that must know the service has taken what a client sent.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Whether the service listening on `servicePort` has taken every byte sent
// on the connection from `clientPort` (its socket's receive queue is
// empty); false while the kernel does not list the connection.
inline bool serviceReadAll(int servicePort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  auto port = [](const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (port(local) == servicePort && port(remote) == clientPort) {
      return queues.substr(queues.find(':') + 1) == "00000000";
    }
  }
  return false;
}

}  // namespace testsupport
