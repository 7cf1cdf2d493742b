// One accepted TCP connection: blocking reads and writes that report failures as std::system_error.
// Used by the connection's own thread; shutdownBoth may also be called from any other thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

  // 0 at end of stream. Throws std::system_error; past the read deadline, with std::errc::timed_out.
  std::size_t readSome(char* buffer, std::size_t size);
  // Throws std::system_error; with std::errc::timed_out when the reader took nothing for the send limit.
  void writeAll(std::string_view bytes);
  // Sends up to `count` bytes of fileFd from `offset` without copying them through user space,
  // advancing `offset`; returns the bytes sent, 0 at the end of the file.
  std::size_t sendFile(int fileFd, std::uint64_t& offset, std::size_t count);
  // After the last byte of a response: ends our sending side and waits up to `limit` for the peer
  // to close its own, discarding what it still sends. A peer that closes with bytes of ours left
  // unread resets the connection instead, which throws (ECONNRESET); so does one still open at the
  // limit with bytes it has not acknowledged (std::errc::timed_out). One still open at the limit
  // that acknowledged everything is taken to have it.
  void awaitPeerClose(std::chrono::steady_clock::duration limit);
  // Ends both directions; safe from another thread while this connection's thread is blocked on it.
  void shutdownBoth() noexcept;
  // Sends what is queued, then closes; later calls and shutdownBoth do nothing.
  void close() noexcept;
  // Reads fail once this moment has passed, however the bytes trickle in.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Writes fail when the peer acknowledges no byte for this long; a slow reader that keeps taking
  // bytes never reaches it.
  void setSendIdleLimit(double seconds);

 private:
  // Waits for the socket after a send that took nothing within one wait step; throws when the limit
  // has passed without the peer acknowledging anything.
  void awaitSendProgress();

  UniqueFd fd_;
  std::string clientAddress_;
  std::mutex closeMutex_;  // shutdownBoth may run on another thread while close runs
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
  std::optional<std::chrono::steady_clock::duration> sendIdleLimit_;
  std::chrono::steady_clock::time_point lastSendProgress_;
  int lastUnacknowledged_ = -1;  // bytes in the send queue at the last look
};

}  // namespace tvx
