/*
 * Binds a listener to a loopback port the system picks, reading the chosen number back.
 */
#include "support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace tvx::test {

HeldPort::HeldPort(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the zeroing above, so bind picks a free port and getsockname reports it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_.get(), backlog) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot hold a port on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

// The HeldPort is destroyed at the end of this expression, so its port is no longer listened on
// when returned.
std::uint16_t closedPort() { return HeldPort().port(); }

}  // namespace tvx::test
