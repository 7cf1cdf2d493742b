// One line of typed input (standard input, or any readable descriptor) that a CancelToken can
// interrupt: the read waits in poll on the descriptor and on a wake-up pipe that cancelling
// writes to, so Ctrl+C at a prompt ends the wait at once, with no thread left blocked in read.
//
// Typical use:
//   printPrompt("Email: ");
//   const auto line = net::readInputLine(STDIN_FILENO, interrupt);   // nullopt: input ended
//
// Errors: net::CancelledError when the token is cancelled before the line is complete (also when
// it already was); std::system_error when poll or the wake-up pipe fails. A read error of the
// descriptor counts as the end of the input.
//
// Threads: any thread; one reader per descriptor at a time. Bytes are read one at a time, so
// nothing after the line break is taken from the descriptor: the next prompt reads it.
#pragma once

#include <optional>
#include <string>

#include "net/CancelToken.h"

namespace tvx::net {

// The line without its "\n"; at the end of the input the text read so far, or nullopt when
// there was none.
std::optional<std::string> readInputLine(int fd, const CancelToken& cancel);

}  // namespace tvx::net
