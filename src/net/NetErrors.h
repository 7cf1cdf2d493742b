// The errors of the network library: a failed transfer, a request that cannot be made, a
// cancelled one, and a wait that ran out of time. Plain value types; any thread may create, copy and read them.
#pragma once

#include <stdexcept>
#include <string>

#include "core/Errors.h"

namespace tvx::net {

// The transfer itself failed: no connection, TLS refused, the peer went away, a time-out. A
// ConnectionError, so that the entry point reports it as "Failed to connect server".
class TransportError : public ConnectionError {
 public:
  // `code` is libcurl's CURLcode; `timedOut` tells a time-out from the other failures, since the
  // upload's retry messages name it first.
  TransportError(int code, bool timedOut, const std::string& message)
      : ConnectionError(message), code_(code), timedOut_(timedOut) {}
  int code() const { return code_; }
  bool timedOut() const { return timedOut_; }

 private:
  int code_;
  bool timedOut_;
};

// The peer's TLS certificate was refused: not from an authority this system trusts, expired, or
// issued for another name. A ConnectionError like any other failed connection.
class CertificateError : public ConnectionError {
 public:
  CertificateError(const std::string& message, bool nameMismatch)
      : ConnectionError(message), nameMismatch_(nameMismatch) {}
  // The certificate is valid but names another host.
  bool nameMismatch() const { return nameMismatch_; }

 private:
  bool nameMismatch_;
};

// The request cannot be made as written: a malformed URL, a scheme the client does not allow, a
// header that would break the request. Not a ConnectionError: no connection was tried.
class InvalidRequestError : public std::invalid_argument {
 public:
  explicit InvalidRequestError(const std::string& message, int code = 0)
      : std::invalid_argument(message), code_(code) {}
  // libcurl's CURLcode, or 0 when the client itself refused.
  int code() const { return code_; }

 private:
  int code_;
};

// The caller's CancelToken was cancelled, or a loop stopped before its task finished. Not a
// ConnectionError: the work was given up on purpose.
class CancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A task or a wait did not finish within its limit.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tvx::net
