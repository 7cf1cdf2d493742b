// The account's cryptography: one facade, CryptoInterface, over a backend (CryptographyBackend,
// OpenSSL 3). Keys, signatures and ciphertexts cross it as standard base64 text (P-384 keys as
// PKCS#8 / SubjectPublicKeyInfo DER, ECDSA-SHA-256 signatures as DER) so they go straight into
// JSON bodies, headers and the credential file; HKDF and AES-GCM take and give raw bytes (held
// in std::string).
//
// Errors (all CryptoError, a std::runtime_error):
//   text that is not canonical base64, DER that does not parse or has bytes after it, a key on
//     another curve than P-384 or of another kind
//   an AES-GCM key that is not 16, 24 or 32 bytes; a GCM nonce that is not 12 bytes; a CBC key
//     that decodes to fewer than 32 bytes
//   CBC data that is not an IV and whole blocks, padding that is not 1 to 16 equal bytes, or a
//     plaintext that is not UTF-8 (decryptData)
//   "[ERROR] Failed to derive encryption key", "[ERROR] Cryptography AES-GCM encryption failed"
//     (encryptWithPublicKey)
// A signature that does not verify is false plus the error log line "verifySignature failed:
// {reason}" (verifySignature; a signature that is not DER counts as not verifying) or CryptoError
// (verifyVoucher, also for a missing voucher); a GCM tag that does not verify is nullopt.
//
// Threads: the backend keeps no state between calls; any thread may call any operation.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tvx {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CryptoBackend {
 public:
  virtual ~CryptoBackend() = default;
  virtual std::string getName() const = 0;
  // (private key text, public key text)
  virtual std::pair<std::string, std::string> generateKeyPair() const = 0;
  virtual std::string signMessage(std::string_view message, const std::string& privateKeyB64) const = 0;
  virtual bool verifySignature(std::string_view message, const std::string& signatureB64,
                               const std::string& publicKeyB64) const = 0;
  // AES-256-CBC under the first 32 bytes of the decoded key; IV then ciphertext, base64.
  virtual std::string encryptData(std::string_view data, const std::string& keyB64) const = 0;
  virtual std::string decryptData(const std::string& encryptedB64, const std::string& keyB64) const = 0;
  // True, or CryptoError.
  virtual bool verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                             const std::optional<std::string>& voucher,
                             const std::string& endorsementPublicKey) const = 0;
  // ECIES: ephemeral SPKI (120) | nonce (12) | ciphertext | tag (16), base64.
  virtual std::string encryptWithPublicKey(std::string_view data, const std::string& publicKeyB64,
                                           const std::optional<std::string>& devicePrivateKeyB64) const = 0;
  // HKDF-SHA-256, no salt.
  virtual std::string deriveKey(std::string_view keyMaterial, std::size_t length, std::string_view info) const = 0;
  // (nonce, ciphertext with tag); a fresh 12-byte nonce when none is given.
  virtual std::pair<std::string, std::string> encryptAESGCM(std::string_view key, std::string_view plaintext,
                                                            const std::optional<std::string>& nonce) const = 0;
  virtual std::optional<std::string> decryptAESGCM(std::string_view key, std::string_view nonce,
                                                   std::string_view ciphertext) const = 0;
  virtual std::string derivePublicKeyFromPrivate(const std::string& privateKeyB64) const = 0;
};

// The OpenSSL backend (Crypto.cpp).
std::shared_ptr<const CryptoBackend> makeCryptographyBackend();

// What callers hold. Copies share the backend.
class CryptoInterface {
 public:
  // The OpenSSL backend; std::runtime_error when no backend is available.
  CryptoInterface();
  // A given backend (tests).
  explicit CryptoInterface(std::shared_ptr<const CryptoBackend> backend) : backend_(std::move(backend)) {}

  std::string getBackendName() const { return backend_->getName(); }
  std::pair<std::string, std::string> generateKeyPair() const { return backend_->generateKeyPair(); }
  std::string signMessage(std::string_view message, const std::string& privateKeyB64) const {
    return backend_->signMessage(message, privateKeyB64);
  }
  bool verifySignature(std::string_view message, const std::string& signatureB64,
                       const std::string& publicKeyB64) const {
    return backend_->verifySignature(message, signatureB64, publicKeyB64);
  }
  std::string encryptData(std::string_view data, const std::string& keyB64) const {
    return backend_->encryptData(data, keyB64);
  }
  std::string decryptData(const std::string& encryptedB64, const std::string& keyB64) const {
    return backend_->decryptData(encryptedB64, keyB64);
  }
  bool verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                     const std::optional<std::string>& voucher, const std::string& endorsementPublicKey) const {
    return backend_->verifyVoucher(sessionToken, serverPublicKey, voucher, endorsementPublicKey);
  }
  std::string encryptWithPublicKey(std::string_view data, const std::string& publicKeyB64,
                                   const std::optional<std::string>& devicePrivateKeyB64 = std::nullopt) const {
    return backend_->encryptWithPublicKey(data, publicKeyB64, devicePrivateKeyB64);
  }
  std::string deriveKey(std::string_view keyMaterial, std::size_t length = 32, std::string_view info = {}) const {
    return backend_->deriveKey(keyMaterial, length, info);
  }
  std::pair<std::string, std::string> encryptAESGCM(std::string_view key, std::string_view plaintext,
                                                    const std::optional<std::string>& nonce = std::nullopt) const {
    return backend_->encryptAESGCM(key, plaintext, nonce);
  }
  std::optional<std::string> decryptAESGCM(std::string_view key, std::string_view nonce,
                                           std::string_view ciphertext) const {
    return backend_->decryptAESGCM(key, nonce, ciphertext);
  }
  std::string derivePublicKeyFromPrivate(const std::string& privateKeyB64) const {
    return backend_->derivePublicKeyFromPrivate(privateKeyB64);
  }

 private:
  std::shared_ptr<const CryptoBackend> backend_;
};

}  // namespace tvx
