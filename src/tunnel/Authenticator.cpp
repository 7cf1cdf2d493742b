/*
 * Computes and checks bore challenge answers with OpenSSL's HMAC-SHA-256. The constructor hashes
 * the secret into a 32-byte key, fetches the HMAC algorithm and keys one context, once. answer
 * copies that keyed context for each challenge, feeds it the parsed UUID bytes and hex-encodes the
 * tag. validate recomputes the answer and compares the two in constant time. After construction
 * the keyed context is only read, never updated.
 */
#include "tunnel/Authenticator.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "core/codec/Hex.h"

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

}  // namespace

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
  // The array is writable because the parameter constructor takes a non-const char pointer. A size
  // of 0 lets OpenSSL take the string's own length.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!state_->keyed || EVP_MAC_init(state_->keyed.get(), key, sizeof key, params) != 1)
    throw std::runtime_error("Cannot initialise HMAC-SHA-256");
  // Wipes the hashed key once EVP_MAC_init has taken it into the context.
  OPENSSL_cleanse(key, sizeof key);
}

Authenticator::~Authenticator() = default;

std::string Authenticator::answer(const std::string& challenge) const {
  const UuidBytes bytes = parseUuid(challenge);
  // Answers work on a duplicate, so state_->keyed keeps only the key and this const method can be
  // called any number of times.
  MacCtxPtr ctx(EVP_MAC_CTX_dup(state_->keyed.get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLength = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &outLength, sizeof out) != 1)
    throw std::runtime_error("HMAC-SHA-256 failed");
  // A SHA-256 tag is 32 bytes, which gives 64 hex digits.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), outLength));
}

bool Authenticator::validate(const std::string& challenge, const std::string& answerText) const {
  const std::string expected = answer(challenge);
  // Sizes are compared first because CRYPTO_memcmp reads a fixed length. An answer of another
  // length is refused without comparing any bytes.
  return answerText.size() == expected.size() &&
         CRYPTO_memcmp(answerText.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tvx
