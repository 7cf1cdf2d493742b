#include "tunnel/Authenticator.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tvx {

namespace {
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}
}  // namespace

UuidBytes parseUuid(const std::string& text) {
  std::string hex = text;
  if (hex.rfind("urn:", 0) == 0) hex.erase(0, 4);
  if (hex.rfind("uuid:", 0) == 0) hex.erase(0, 5);
  while (!hex.empty() && (hex.front() == '{')) hex.erase(0, 1);
  while (!hex.empty() && (hex.back() == '}')) hex.pop_back();
  std::string digits;
  for (char c : hex)
    if (c != '-') digits += c;
  if (digits.size() != 32) throw std::invalid_argument("badly formed hexadecimal UUID string");
  UuidBytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(digits[2 * i]);
    const int lo = hexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("badly formed hexadecimal UUID string");
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

std::string formatUuid(const UuidBytes& bytes) {
  const std::string hex = toHex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string randomUuid() {
  UuidBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("No random bytes available for a UUID");
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return formatUuid(bytes);
}

struct Authenticator::State {
  MacPtr mac;
  MacCtxPtr keyed;  // the HMAC state keyed once with the secret's digest; answers work on copies
};

Authenticator::Authenticator(const std::string& secret) : state_(std::make_unique<State>()) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  state_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!state_->mac) throw std::runtime_error("HMAC is not available");
  state_->keyed.reset(EVP_MAC_CTX_new(state_->mac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!state_->keyed || EVP_MAC_init(state_->keyed.get(), key, sizeof key, params) != 1)
    throw std::runtime_error("Cannot initialise HMAC-SHA-256");
  OPENSSL_cleanse(key, sizeof key);
}

Authenticator::~Authenticator() = default;

std::string Authenticator::answer(const std::string& challenge) const {
  const UuidBytes bytes = parseUuid(challenge);
  MacCtxPtr ctx(EVP_MAC_CTX_dup(state_->keyed.get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLength = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &outLength, sizeof out) != 1)
    throw std::runtime_error("HMAC-SHA-256 failed");
  return toHex(out, outLength);
}

bool Authenticator::validate(const std::string& challenge, const std::string& answerText) const {
  const std::string expected = answer(challenge);
  return answerText.size() == expected.size() &&
         CRYPTO_memcmp(answerText.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tvx
