// Challenge-response of the bore protocol: HMAC-SHA-256 keyed with SHA-256 of the secret,
// over the 16 bytes of the challenge UUID. Used by the client to answer and by the relay to check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/codec/Uuid.h"

namespace tvx {

class Authenticator {
 public:
  explicit Authenticator(const std::string& secret);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // 64 lower-case hexadecimal digits. Throws std::invalid_argument for a malformed UUID.
  std::string answer(const std::string& challenge) const;
  // Constant-time comparison of a peer's answer with the expected one.
  bool validate(const std::string& challenge, const std::string& answerText) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tvx
