// Loopback ports for tests: one held by a listener nobody accepts on, and one nothing listens on.
// Any thread.
#pragma once

#include <cstdint>

#include "core/UniqueFd.h"

namespace tvx::test {

// A listening socket on 127.0.0.1 (a port the system chose) for as long as the object lives.
// Nothing accepts: connections complete into its backlog and then wait.
class HeldPort {
 public:
  explicit HeldPort(int backlog = 1);
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on right now: a connection to it is refused.
std::uint16_t closedPort();

}  // namespace tvx::test
