/*
 * OpenSSL implementation of the crypto backend, all on P-384 keys carried as base64 DER text:
 * PKCS#8 for private keys and SubjectPublicKeyInfo for public ones. Small helpers parse and check
 * keys, turn OpenSSL results into CryptoError with the queued reasons, and size buffers for the
 * cipher calls. CryptographyBackend builds on them for ECDSA-SHA-256 signing, AES-256-CBC with
 * PKCS#7 padding, HKDF-SHA-256, AES-GCM, and an ECIES scheme that chains ECDH, HKDF and AES-GCM.
 * CryptoInterface is bound to this backend when it is default-constructed.
 */
#include "addons/api/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <climits>

#include "core/FreeWith.h"
#include "core/Kernel.h"
#include "core/codec/Base64.h"
#include "core/codec/Random.h"
#include "core/codec/Utf8.h"

namespace tvx {

namespace {

constexpr const char* CURVE = "secp384r1";
// 96-bit nonce, the GCM size OpenSSL takes without setting an IV length.
constexpr std::size_t GCM_NONCE_BYTES = 12;
constexpr std::size_t GCM_TAG_BYTES = 16;
// CBC keys are always cut to AES-256 length; see cbcKey.
constexpr std::size_t CBC_KEY_BYTES = 32;
constexpr std::size_t CBC_BLOCK_BYTES = 16;
constexpr std::size_t SHA256_BYTES = 32;
constexpr const char* ECIES_INFO = "ecies-encryption";
// HKDF-SHA-256 gives at most 255 blocks of the digest.
constexpr std::size_t HKDF_MAX_BYTES = 255 * SHA256_BYTES;

using PKey = CPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = CPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = CPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = CPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Pkcs8 = CPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Every failure carries OpenSSL's own reasons, and leaves its error queue empty for the next
// call on this thread.
[[noreturn]] void fail(const std::string& what) {
  std::string reasons;
  // ERR_get_error pops, so this loop both gathers every queued reason and empties the queue.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    reasons += reasons.empty() ? "" : "; ";
    reasons += text.data();
  }
  throw CryptoError(reasons.empty() ? what : what + " (" + reasons + ")");
}

void check(int result, const char* what) {
  // The OpenSSL calls passed here return 1 on success; 0 and negative values both count as
  // failure.
  if (result != 1) fail(what);
}

// Pointers of the byte types OpenSSL wants over std::string storage.
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// OpenSSL takes lengths as int, so sizes above INT_MAX are refused rather than truncated.
int intLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Input too long");
  return static_cast<int>(size);
}

std::string decodeBase64(std::string_view text, const char* what) {
  auto decoded = base64Decode(text);
  if (!decoded) throw CryptoError(std::string(what) + " is not valid base64");
  return *std::move(decoded);
}

// Keys are P-384 everywhere; a key of another curve or kind would sign and derive without
// complaint, so it is refused here.
void requireP384(const EVP_PKEY* key, const char* what) {
  if (EVP_PKEY_is_a(key, "EC") != 1) throw CryptoError(std::string(what) + " is not an EC key");
  std::array<char, 64> group{};
  std::size_t length = 0;
  // The name is NUL-terminated inside the 64-byte buffer; a failed lookup and another curve give
  // the same error.
  if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &length) != 1 || std::string_view(group.data()) != CURVE)
    throw CryptoError(std::string(what) + " is not on the P-384 curve");
}

PKey parsePrivateKey(const std::string& privateKeyB64) {
  const std::string der = decodeBase64(privateKeyB64, "Private key");
  const unsigned char* cursor = bytes(der);
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, intLength(der.size())));
  // The cursor must land on the last byte: DER with trailing data is refused, not silently cut.
  if (!info || cursor != bytes(der) + der.size()) fail("Private key is not PKCS#8 DER");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) fail("Private key is not PKCS#8 DER");
  requireP384(key.get(), "Private key");
  return key;
}

PKey parsePublicKey(const std::string& publicKeyB64, const char* what) {
  const std::string der = decodeBase64(publicKeyB64, what);
  const unsigned char* cursor = bytes(der);
  PKey key(d2i_PUBKEY(nullptr, &cursor, intLength(der.size())));
  if (!key || cursor != bytes(der) + der.size()) fail(std::string(what) + " is not SubjectPublicKeyInfo DER");
  requireP384(key.get(), what);
  return key;
}

PKey newP384Key() {
  PKey key(EVP_EC_gen(CURVE));
  if (!key) fail("P-384 key generation failed");
  return key;
}

std::string publicKeyDer(EVP_PKEY* key) {
  // The uncompressed point is OpenSSL's default, and the form every peer expects.
  unsigned char* out = nullptr;
  // With out null, i2d_PUBKEY allocates the buffer, which must be released with OPENSSL_free.
  const int length = i2d_PUBKEY(key, &out);
  if (length <= 0) fail("Cannot encode the public key");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

// i2d_PrivateKey would give the SEC1 ECPrivateKey form; the text form is PKCS#8.
std::string privateKeyDer(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) fail("Cannot encode the private key");
  unsigned char* out = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (length <= 0) fail("Cannot encode the private key");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  // The buffer held private key bytes, so it is wiped before it is freed.
  OPENSSL_cleanse(out, static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

std::string sha256(std::string_view data) {
  std::string digest(SHA256_BYTES, '\0');
  unsigned int length = 0;
  // EVP_Digest writes all 32 bytes, so length is not checked.
  check(EVP_Digest(data.data(), data.size(), bytes(digest), &length, EVP_sha256(), nullptr), "SHA-256 failed");
  return digest;
}

// 1 verified, 0 did not (including a signature that is not DER).
int verifyEcdsaSha256(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("Out of memory");
  check(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), "Cannot set up the verifier");
  // Values other than 1, such as -1 for a malformed signature, are folded into 0; a failure here
  // can leave reasons on the error queue.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1 ? 1 : 0;
}

const EVP_CIPHER* gcmCipher(std::size_t keyBytes) {
  // The key length alone picks the variant, e.g. 32 bytes gives AES-256-GCM.
  switch (keyBytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw CryptoError("AES-GCM key must be 16, 24 or 32 bytes, not " + std::to_string(keyBytes));
  }
}

void requireGcmNonce(std::string_view nonce) {
  if (nonce.size() != GCM_NONCE_BYTES)
    throw CryptoError("AES-GCM nonce must be 12 bytes, not " + std::to_string(nonce.size()));
}

std::string cbcKey(const std::string& keyB64) {
  std::string key = decodeBase64(keyB64, "Key");
  // Longer keys are accepted and cut: a 48-byte key encrypts with its first 32 bytes.
  if (key.size() < CBC_KEY_BYTES)
    throw CryptoError("AES-256-CBC key must be at least 32 bytes, not " + std::to_string(key.size()));
  key.resize(CBC_KEY_BYTES);
  return key;
}

class CryptographyBackend final : public CryptoBackend {
 public:
  std::string getName() const override { return "cryptography"; }

  std::pair<std::string, std::string> generateKeyPair() const override {
    PKey key = newP384Key();
    // Returns the private key first, then the public key, both as base64 DER.
    return {base64Encode(privateKeyDer(key.get())), base64Encode(publicKeyDer(key.get()))};
  }

  std::string signMessage(std::string_view message, const std::string& privateKeyB64) const override {
    PKey key = parsePrivateKey(privateKeyB64);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail("Out of memory");
    check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), "Cannot set up the signer");
    std::size_t length = 0;
    // The first call, with a null buffer, gives only the largest signature size; the second writes
    // the DER signature and its true length, which is often shorter.
    check(EVP_DigestSign(ctx.get(), nullptr, &length, bytes(message), message.size()), "Signing failed");
    std::string signature(length, '\0');
    check(EVP_DigestSign(ctx.get(), bytes(signature), &length, bytes(message), message.size()), "Signing failed");
    signature.resize(length);
    return base64Encode(signature);
  }

  bool verifySignature(std::string_view message, const std::string& signatureB64,
                       const std::string& publicKeyB64) const override {
    // A key that does not parse throws CryptoError; only a signature that fails to verify gives
    // false.
    PKey key = parsePublicKey(publicKeyB64, "Public key");
    const std::string signature = decodeBase64(signatureB64, "Signature");
    if (verifyEcdsaSha256(key.get(), message, signature) == 1) return true;
    std::string reason = "the signature does not match the message and key";
    // The reason text is OpenSSL's last queued error when there is one; the queue is then cleared
    // so it does not show up in a later fail().
    if (const unsigned long code = ERR_peek_last_error()) {
      std::array<char, 256> text{};
      ERR_error_string_n(code, text.data(), text.size());
      reason = text.data();
    }
    ERR_clear_error();
    static const LoggerPtr logger = getLogger("CryptographyBackend");
    logger->error("verifySignature failed: " + reason);
    return false;
  }

  std::string encryptData(std::string_view data, const std::string& keyB64) const override {
    const std::string key = cbcKey(keyB64);
    const std::string iv = randomBytes(CBC_BLOCK_BYTES);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("Out of memory");
    // OpenSSL's block padding is PKCS#7: a whole block of sixteens when the data fills its last block.
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)), "AES-CBC set-up failed");
    // Output layout is IV then ciphertext, base64-encoded together.
    std::string out = iv;
    // Room for the IV, the data and one block of padding. Example: 20 bytes give 16 + 32 = 48
    // bytes; 32 bytes give 16 + 48 = 64, the last block being all padding.
    out.resize(CBC_BLOCK_BYTES + data.size() + CBC_BLOCK_BYTES);
    int written = 0;
    check(EVP_EncryptUpdate(ctx.get(), bytes(out) + CBC_BLOCK_BYTES, &written, bytes(data), intLength(data.size())),
          "AES-CBC encryption failed");
    int last = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), bytes(out) + CBC_BLOCK_BYTES + written, &last), "AES-CBC encryption failed");
    out.resize(CBC_BLOCK_BYTES + static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return base64Encode(out);
  }

  std::string decryptData(const std::string& encryptedB64, const std::string& keyB64) const override {
    const std::string key = cbcKey(keyB64);
    const std::string encrypted = decodeBase64(encryptedB64, "Ciphertext");
    // At least the IV and one block, and a whole number of blocks, since PKCS#7 always adds
    // padding.
    if (encrypted.size() < 2 * CBC_BLOCK_BYTES || encrypted.size() % CBC_BLOCK_BYTES != 0)
      throw CryptoError("AES-CBC ciphertext must be an IV and whole blocks");
    const std::string_view iv = std::string_view(encrypted).substr(0, CBC_BLOCK_BYTES);
    const std::string_view body = std::string_view(encrypted).substr(CBC_BLOCK_BYTES);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("Out of memory");
    check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)), "AES-CBC set-up failed");
    // One spare block because EVP_DecryptUpdate may write up to a block more than it is given.
    std::string plain(body.size() + CBC_BLOCK_BYTES, '\0');
    int written = 0;
    check(EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(body), intLength(body.size())),
          "AES-CBC decryption failed");
    // The final step checks the padding: 1 to 16 bytes, all of the same value. Dropping "as
    // many bytes as the last one says" would turn a wrong key into garbage text or an empty one.
    int last = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &last) != 1) {
      ERR_clear_error();
      throw CryptoError("AES-CBC padding is not valid (wrong key or altered data)");
    }
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    // Bytes that are not UTF-8 are refused, so this only returns text.
    if (!isValidUtf8(plain)) throw CryptoError("Decrypted data is not UTF-8 text");
    return plain;
  }

  bool verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                     const std::optional<std::string>& voucher,
                     const std::string& endorsementPublicKey) const override {
    // Never returns false: a missing voucher or a failed check throws.
    if (!voucher) throw CryptoError("No voucher");
    // The signature is checked against this 32-byte digest, and EVP_DigestVerify hashes that
    // digest again with SHA-256.
    const std::string digest = sha256(sessionToken + serverPublicKey);
    PKey key = parsePublicKey(endorsementPublicKey, "Endorsement public key");
    const std::string signature = decodeBase64(*voucher, "Voucher");
    if (verifyEcdsaSha256(key.get(), digest, signature) != 1) {
      ERR_clear_error();
      throw CryptoError("The voucher does not verify with the endorsement key");
    }
    return true;
  }

  std::string encryptWithPublicKey(std::string_view data, const std::string& publicKeyB64,
                                   const std::optional<std::string>& /*devicePrivateKeyB64*/) const override {
    PKey recipient = parsePublicKey(publicKeyB64, "Public key");
    PKey ephemeral = newP384Key();
    const std::string ephemeralPublic = publicKeyDer(ephemeral.get());

    // ECDH between a fresh ephemeral key and the recipient; the ephemeral public key travels with
    // the message so the recipient can derive the same secret.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral.get(), nullptr));
    if (!ctx) fail("Out of memory");
    check(EVP_PKEY_derive_init(ctx.get()), "ECDH set-up failed");
    check(EVP_PKEY_derive_set_peer(ctx.get(), recipient.get()), "ECDH set-up failed");
    std::size_t length = 0;
    // A null buffer asks only for the secret's size, 48 bytes on P-384.
    check(EVP_PKEY_derive(ctx.get(), nullptr, &length), "ECDH failed");
    std::string shared(length, '\0');
    check(EVP_PKEY_derive(ctx.get(), bytes(shared), &length), "ECDH failed");
    shared.resize(length);

    std::string key;
    try {
      // A CryptoError leaves key empty, so the size check below reports it after the shared secret
      // has been wiped.
      key = deriveKey(shared, 32, ECIES_INFO);
    } catch (const CryptoError&) {
    }
    OPENSSL_cleanse(shared.data(), shared.size());
    if (key.size() != 32) throw CryptoError("[ERROR] Failed to derive encryption key");

    std::pair<std::string, std::string> sealed;
    try {
      // A fresh random nonce for each call; any GCM error is rethrown with one fixed message.
      sealed = encryptAESGCM(key, data, randomBytes(GCM_NONCE_BYTES));
    } catch (const CryptoError&) {
      throw CryptoError("[ERROR] Cryptography AES-GCM encryption failed");
    }
    OPENSSL_cleanse(key.data(), key.size());
    // Layout: ephemeral public key DER, 12-byte nonce, then ciphertext followed by the 16-byte
    // tag, base64-encoded together.
    return base64Encode(ephemeralPublic + sealed.first + sealed.second);
  }

  std::string deriveKey(std::string_view keyMaterial, std::size_t length, std::string_view info) const override {
    // 8160 is 255 blocks of 32 bytes, the HKDF limit for SHA-256.
    if (length == 0 || length > HKDF_MAX_BYTES)
      throw CryptoError("HKDF-SHA-256 output must be 1 to 8160 bytes, not " + std::to_string(length));
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) fail("HKDF is not available");
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) fail("Out of memory");
    // OpenSSL reads these buffers only; its parameter type is not const. Empty input still
    // needs a valid pointer.
    std::string material(keyMaterial);
    std::string infoBytes(info);
    // Six letters and the terminating NUL; a size of 0 passed below makes OpenSSL take the length
    // from the NUL.
    std::array<char, 7> digest{"SHA256"};
    // No salt parameter is given, so HKDF runs unsalted over the key material with the info label.
    std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, material.data(), material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoBytes.data(), infoBytes.size()),
        OSSL_PARAM_construct_end()};
    std::string out(length, '\0');
    const int result = EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params.data());
    // The material copy is wiped before check may throw, so a failure does not leave it in memory.
    OPENSSL_cleanse(material.data(), material.size());
    check(result, "HKDF failed");
    return out;
  }

  std::pair<std::string, std::string> encryptAESGCM(std::string_view key, std::string_view plaintext,
                                                    const std::optional<std::string>& nonce) const override {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    // A caller nonce is used as given; it must not repeat under the same key.
    const std::string iv = nonce ? *nonce : randomBytes(GCM_NONCE_BYTES);
    requireGcmNonce(iv);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("Out of memory");
    check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv)), "AES-GCM set-up failed");
    // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag goes right
    // after it. Example: 10 bytes in give 26 bytes out.
    std::string out(plaintext.size() + GCM_TAG_BYTES, '\0');
    int written = 0;
    check(EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(plaintext), intLength(plaintext.size())),
          "AES-GCM encryption failed");
    int last = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &last), "AES-GCM encryption failed");
    const auto sealed = static_cast<std::size_t>(written) + static_cast<std::size_t>(last);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES), bytes(out) + sealed),
          "AES-GCM encryption failed");
    out.resize(sealed + GCM_TAG_BYTES);
    // Returns the nonce, then ciphertext with the tag, matching what decryptAESGCM takes.
    return {iv, out};
  }

  std::optional<std::string> decryptAESGCM(std::string_view key, std::string_view nonce,
                                           std::string_view ciphertext) const override {
    // A wrong key size or nonce size throws; only a failed authentication gives nullopt.
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    requireGcmNonce(nonce);
    // Too short to hold a tag: nothing authentic can be in it, the same as a failed tag.
    if (ciphertext.size() < GCM_TAG_BYTES) return std::nullopt;
    // The last 16 bytes are the tag and everything before them is ciphertext.
    const std::string_view body = ciphertext.substr(0, ciphertext.size() - GCM_TAG_BYTES);
    std::string tag(ciphertext.substr(body.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("Out of memory");
    check(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(nonce)), "AES-GCM set-up failed");
    std::string plain(body.size(), '\0');
    int written = 0;
    check(EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(body), intLength(body.size())),
          "AES-GCM decryption failed");
    // The expected tag must be set before the final step, which compares it.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), bytes(tag)),
          "AES-GCM decryption failed");
    int last = 0;
    // A tag mismatch means a wrong key, nonce or altered data; the partly decrypted bytes are
    // wiped, not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &last) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return plain;
  }

  std::string derivePublicKeyFromPrivate(const std::string& privateKeyB64) const override {
    // Goes through parsePrivateKey, so a key that is not P-384 PKCS#8 throws instead of giving a
    // public key.
    PKey key = parsePrivateKey(privateKeyB64);
    return base64Encode(publicKeyDer(key.get()));
  }
};

}  // namespace

std::shared_ptr<const CryptoBackend> makeCryptographyBackend() { return std::make_shared<CryptographyBackend>(); }

// One backend is built in, so it is bound directly rather than looked up in a list of names.
CryptoInterface::CryptoInterface() : backend_(makeCryptographyBackend()) {
  // This guards only an empty pointer; make_shared throws on allocation failure rather than
  // returning null.
  if (!backend_) throw std::runtime_error("No crypto backend available");
}

}  // namespace tvx
