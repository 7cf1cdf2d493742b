#include "server/Connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace tvx {

namespace {
[[noreturn]] void raiseErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

Connection::Connection(UniqueFd fd, std::string clientAddress)
    : fd_(std::move(fd)), clientAddress_(std::move(clientAddress)) {}

Connection::~Connection() { close(); }

std::size_t Connection::readSome(char* buffer, std::size_t size) {
  for (;;) {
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
      raiseErrno("send");
    }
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
      raiseErrno("sendfile");
    }
    if (n == 0) break;  // end of the file
    offset = static_cast<std::uint64_t>(off);
    sent += static_cast<std::size_t>(n);
  }
  return sent;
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

void Connection::setReadTimeout(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1e6);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) raiseErrno("setsockopt(SO_RCVTIMEO)");
}

}  // namespace tvx
