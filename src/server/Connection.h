// One accepted TCP connection: blocking reads and writes that report failures as std::system_error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/UniqueFd.h"

namespace tvx {

class Connection {
 public:
  Connection(UniqueFd fd, std::string clientAddress);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& clientAddress() const { return clientAddress_; }

  // 0 at end of stream. Throws std::system_error (a read time-out is EAGAIN/EWOULDBLOCK).
  std::size_t readSome(char* buffer, std::size_t size);
  void writeAll(std::string_view bytes);
  // Sends up to `count` bytes of fileFd from `offset` without copying them through user space,
  // advancing `offset`; returns the bytes sent, 0 at the end of the file.
  std::size_t sendFile(int fileFd, std::uint64_t& offset, std::size_t count);
  // Ends both directions; safe from another thread while this connection's thread is blocked on it.
  void shutdownBoth() noexcept;
  // Sends what is queued, then closes; later calls and shutdownBoth do nothing.
  void close() noexcept;
  void setReadTimeout(double seconds);

 private:
  UniqueFd fd_;
  std::string clientAddress_;
  std::mutex closeMutex_;  // shutdownBoth may run on another thread while close runs
};

}  // namespace tvx
