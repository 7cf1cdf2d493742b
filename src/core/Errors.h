// The program's connection error, and sorting failures into the kinds the program reacts to alike
// wherever they come from: the connection is gone (or could not be made), or the system refused
// access. Takes errno values, std::error_code (a boost::system::error_code converts to one),
// exceptions and exception_ptr. Pure functions; any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <system_error>

namespace tvx {

// A connection could not be made or was lost: refused, unreachable, TLS failure, no answer. What
// every network client of the program raises; the top level reports it as "Failed to connect server".
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ErrorKind {
  OTHER,
  CONNECTION_LOST,    // reset, broken pipe, aborted, not connected, shut down, end of stream, TLS cut short
  CONNECTION_FAILED,  // refused, network or host unreachable
  ACCESS_DENIED,      // EACCES, EPERM
};

ErrorKind classifyError(const std::error_code& code) noexcept;
ErrorKind classifyErrno(int error) noexcept;
// std::system_error and boost::system::system_error by their code; any other exception is OTHER.
ErrorKind classifyError(const std::exception& error) noexcept;
ErrorKind classifyError(const std::exception_ptr& error) noexcept;

// CONNECTION_LOST or CONNECTION_FAILED.
template <class Error>
bool isConnectionError(const Error& error) noexcept {
  const ErrorKind kind = classifyError(error);
  return kind == ErrorKind::CONNECTION_LOST || kind == ErrorKind::CONNECTION_FAILED;
}

template <class Error>
bool isAccessDenied(const Error& error) noexcept {
  return classifyError(error) == ErrorKind::ACCESS_DENIED;
}

}  // namespace tvx
