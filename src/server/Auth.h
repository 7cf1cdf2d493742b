// HTTP Basic authentication of the download server: the check that runs first on every request
// and the challenge. Mixed into the request handler; runs on the connection's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Kernel.h"

namespace tvx {

// HTTP Basic authentication against the server's credentials.
class AuthMixin {
 public:
  static constexpr const char* REALM = "Talvero Protected Resource";

  virtual ~AuthMixin() = default;
  // True when the request may proceed; false when the challenge has been sent.
  bool handleAuthentication();
  void sendAuthChallenge();

 protected:
  // What the check needs from the handler it is mixed into.
  virtual std::optional<std::string> _authorizationHeader() const = 0;
  virtual const std::optional<std::string>& _expectedAuthUser() const = 0;
  virtual const std::optional<std::string>& _expectedAuthPassword() const = 0;
  virtual const LoggerPtr& _authLogger() const = 0;
  virtual void send_response(int code, const std::optional<std::string>& message = std::nullopt) = 0;
  virtual void send_header(std::string_view keyword, std::string_view value) = 0;
  virtual void end_headers() = 0;
  virtual void write(std::string_view bytes) = 0;
};

}  // namespace tvx
