#include "server/Connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

namespace tvx {

namespace {
[[noreturn]] void raiseErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

timeval toTimeval(std::chrono::steady_clock::duration duration) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}
}  // namespace

Connection::Connection(UniqueFd fd, std::string clientAddress)
    : fd_(std::move(fd)), clientAddress_(std::move(clientAddress)) {}

Connection::~Connection() { close(); }

std::size_t Connection::readSome(char* buffer, std::size_t size) {
  for (;;) {
    if (readDeadline_) {
      const auto left = *readDeadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        throw std::system_error(std::make_error_code(std::errc::timed_out), "request not received in time");
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd wanted{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
      if (ready < 0 && errno != EINTR) raiseErrno("poll");
      if (ready <= 0) continue;
    }
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) raiseErrno("recv");
  }
}

void Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an EPIPE error here, not a process-ending signal.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (sendIdleLimit_ && wouldBlock(errno)) {
        awaitSendProgress();
        continue;
      }
      raiseErrno("send");
    }
    lastSendProgress_ = std::chrono::steady_clock::now();
    lastUnacknowledged_ = -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Connection::sendFile(int fileFd, std::uint64_t& offset, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    auto off = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(fd_.get(), fileFd, &off, count - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (sendIdleLimit_ && wouldBlock(errno)) {
        awaitSendProgress();
        continue;
      }
      raiseErrno("sendfile");
    }
    if (n == 0) break;  // end of the file
    lastSendProgress_ = std::chrono::steady_clock::now();
    lastUnacknowledged_ = -1;
    offset = static_cast<std::uint64_t>(off);
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void Connection::awaitPeerClose(std::chrono::steady_clock::duration limit) {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) raiseErrno("shutdown");
  // The limit runs from the last byte the peer took: a slow reader is still reading.
  const auto step = std::clamp<std::chrono::steady_clock::duration>(limit / 4, std::chrono::milliseconds(10),
                                                                    std::chrono::seconds(1));
  auto lastProgress = std::chrono::steady_clock::now();
  int lastUnacknowledged = -1;
  // A peer that keeps sending instead of closing is not listened to beyond this.
  std::size_t discardLeft = 64 * 1024;
  char sink[4096];
  for (;;) {
    pollfd wanted{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    if (ready < 0 && errno != EINTR) raiseErrno("poll");
    if (ready > 0 && discardLeft > 0) {
      const ssize_t n = ::recv(fd_.get(), sink, std::min(sizeof sink, discardLeft), MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && !wouldBlock(errno)) raiseErrno("recv");
      if (n > 0) discardLeft -= static_cast<std::size_t>(n);
    }
    int unacknowledged = -1;
    if (::ioctl(fd_.get(), SIOCOUTQ, &unacknowledged) != 0) unacknowledged = -1;
    const auto now = std::chrono::steady_clock::now();
    if (lastUnacknowledged >= 0 && unacknowledged >= 0 && unacknowledged < lastUnacknowledged) lastProgress = now;
    lastUnacknowledged = unacknowledged;
    if (now - lastProgress >= limit) {
      if (unacknowledged == 0) return;
      throw std::system_error(std::make_error_code(std::errc::timed_out),
                              "the recipient did not take the whole response");
    }
    // A peer that sends without end keeps the socket readable: wait out the step instead.
    if (ready > 0 && discardLeft == 0) std::this_thread::sleep_for(step);
  }
}

void Connection::shutdownBoth() noexcept {
  std::lock_guard lock(closeMutex_);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::close() noexcept {
  std::lock_guard lock(closeMutex_);
  if (!fd_) return;
  ::shutdown(fd_.get(), SHUT_WR);
  fd_.reset();
}

void Connection::setReadDeadline(std::chrono::steady_clock::time_point deadline) { readDeadline_ = deadline; }

void Connection::setSendIdleLimit(double seconds) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // A blocked send returns after one step so that the peer's acknowledgements can be looked at: the
  // kernel wakes a writer only once a third of the buffer is free, which a slow reader may take
  // longer than the limit to free while it still reads.
  const auto step = std::clamp<std::chrono::steady_clock::duration>(limit / 4, std::chrono::milliseconds(10),
                                                                    std::chrono::seconds(1));
  const timeval tv = toTimeval(step);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) raiseErrno("setsockopt(SO_SNDTIMEO)");
  sendIdleLimit_ = limit;
  lastSendProgress_ = std::chrono::steady_clock::now();
}

void Connection::awaitSendProgress() {
  // Bytes sent and not yet acknowledged; the count falls only when the reader makes room.
  int unacknowledged = -1;
  if (::ioctl(fd_.get(), SIOCOUTQ, &unacknowledged) != 0) unacknowledged = -1;
  const auto now = std::chrono::steady_clock::now();
  if (lastUnacknowledged_ >= 0 && unacknowledged >= 0 && unacknowledged < lastUnacknowledged_) lastSendProgress_ = now;
  lastUnacknowledged_ = unacknowledged;
  if (now - lastSendProgress_ >= *sendIdleLimit_) {
    throw std::system_error(std::make_error_code(std::errc::timed_out), "the recipient stopped reading");
  }
}

}  // namespace tvx
