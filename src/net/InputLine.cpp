/*
 * Reads one byte at a time while poll waits on both the descriptor and a wake-up pipe, so a cancel
 * ends the wait even when no input comes.
 */
#include "net/InputLine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/UniqueFd.h"
#include "net/NetErrors.h"

namespace tvx::net {

std::optional<std::string> readInputLine(int fd, const CancelToken& cancel) {
  const Pipe wake = makePipe();
  // The cancelling thread must never block on a full pipe; one byte is all the reader needs.
  ::fcntl(wake.write.get(), F_SETFL, ::fcntl(wake.write.get(), F_GETFL) | O_NONBLOCK);
  // The subscription is held until the function returns, so a cancel during the read always finds
  // the pipe's write end still open.
  const auto subscription = cancel.subscribe([fd = wake.write.get()] {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  });

  std::string line;
  for (;;) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Cancellation is checked before input, so it wins even when a complete line is already
    // waiting on the descriptor.
    if (waits[1].revents != 0) throw CancelledError("Interrupted by the user");
    // A hang-up or error on the descriptor also sets revents, so read runs and reports the end of
    // input.
    if (waits[0].revents == 0) continue;
    char c = 0;
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error is treated like end of file. For input "abc" then end of file this returns
    // "abc"; at end of file with nothing read it returns nullopt.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace tvx::net
