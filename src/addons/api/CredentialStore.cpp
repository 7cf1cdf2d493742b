/*
 * Keeps one login on disk, sealed so that only the same device identifier and e-mail address can
 * open it. saveCredentials formats the record, derives a key with fileKey, seals the record with
 * AES-GCM and writes the nonce and ciphertext next to the readable e-mail address and server key.
 * loadCredentials runs the same steps backwards. updateServerPublicKey first proves the key by a
 * full loadCredentials and then rewrites only the readable part. No state is shared between calls
 * except the two paths fixed at construction, so every call reads or writes the file anew.
 */
#include "addons/api/CredentialStore.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/InputLimits.h"
#include "core/PrivateFile.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

// HKDF info label: the same device identifier and address give an unrelated key under any other
// label.
constexpr std::string_view KEY_INFO = "talvero-credential-store";
constexpr std::size_t KEY_BYTES = 32;

// Key bytes do not outlive the operation that needed them.
struct Wiped {
  // The destructor overwrites the held bytes with OPENSSL_cleanse before the string frees them,
  // and copying is deleted so this type never makes a second, unwiped copy.
  explicit Wiped(std::string value) : bytes(std::move(value)) {}
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  std::string bytes;
};

// Null when the variant holds a value, else a pointer into the variant, valid only while the
// variant lives.
template <class Value>
const CredentialProblem* problemOf(const std::variant<Value, CredentialProblem>& result) {
  return std::get_if<CredentialProblem>(&result);
}

}  // namespace

// Example: no storageDir and storagePath "creds.json" that does not exist give the working
// directory as storageDir_, and the file CREDENTIAL_FILE_NAME in it rather than "creds.json".
CredentialStore::CredentialStore(CryptoInterface cryptoBackend, std::optional<fs::path> storageDir,
                                 std::optional<fs::path> storagePath)
    : crypto_(std::move(cryptoBackend)), logger_(getLogger("CredentialStore")) {
  if (!storageDir && !storagePath) throw std::invalid_argument("CredentialStore needs a storage folder or a file path");
  std::error_code ec;
  // A path that errors or is not a regular file falls through to the folder case, so only an
  // existing file is used under its own name.
  if (storagePath && fs::is_regular_file(*storagePath, ec)) {
    credentialFilePath_ = fs::absolute(*storagePath);
    storageDir_ = credentialFilePath_.parent_path();
    return;
  }
  // A bare file name stands for the working directory.
  storageDir_ = storageDir ? *storageDir : fs::absolute(*storagePath).parent_path();
  createPrivateDirectories(storageDir_);
  credentialFilePath_ = storageDir_ / CREDENTIAL_FILE_NAME;
}

std::string CredentialStore::fileKey(const std::string& deviceId, const std::string& email) const {
  // The material is the identifier directly followed by the address, with no separator, and is
  // wiped when this returns or throws.
  Wiped material{deviceId + email};
  std::string key;
  try {
    key = crypto_.deriveKey(material.bytes, KEY_BYTES, KEY_INFO);
  } catch (const CryptoError&) {
  }
  // A CryptoError from the backend leaves key empty, so this one test reports both a thrown and a
  // short derivation.
  if (key.size() != KEY_BYTES) throw std::runtime_error("Failed to derive secret key");
  return key;
}

std::optional<nlohmann::ordered_json> CredentialStore::readDocument(const char* noFile, LogLevel noFileLevel) const {
  std::error_code ec;
  // When the existence test itself errors, the read below runs and logs that file-system error.
  if (!fs::exists(credentialFilePath_, ec) && !ec) {
    logger_->log(noFileLevel, noFile);
    return std::nullopt;
  }
  // Past this point a file is there: whatever is wrong with it is said, and it is left alone for
  // the user to look at, as a later login replaces it anyway.
  std::string text;
  try {
    text = readWholeFile(credentialFilePath_, MAX_CREDENTIAL_FILE_BYTES);
  } catch (const fs::filesystem_error& e) {
    logger_->error("[CREDENTIAL] [ERROR] Cannot read credential file " + credentialFilePath_.string() + ": " +
                   e.code().message());
    return std::nullopt;
  } catch (const FileTooLarge& e) {
    logger_->error("[CREDENTIAL] [ERROR] Cannot read credential file " + credentialFilePath_.string() + ": " +
                   std::to_string(e.size()) + " bytes, more than a credential file holds");
    return std::nullopt;
  }
  auto document = parseCredentialDocument(text);
  if (const auto* problem = problemOf(document)) {
    logger_->error(problem->message);
    return std::nullopt;
  }
  return std::get<nlohmann::ordered_json>(std::move(document));
}

bool CredentialStore::saveCredentials(const Login& login) const {
  // The trailing empty member is left to StoredCredentials; the server key is not sealed but
  // written beside the record.
  const StoredCredentials record{login.clientPrivateKey,
                                 login.clientPublicKey,
                                 login.publicDeviceId,
                                 login.serialNumber,
                                 formatCreatedAt(std::chrono::system_clock::now()),
                                 {}};
  const Wiped plaintext{formatCredentialRecord(record)};
  const Wiped key{fileKey(login.deviceId, login.email)};
  std::pair<std::string, std::string> sealed;
  try {
    sealed = crypto_.encryptAESGCM(key.bytes, plaintext.bytes);
  } catch (const CryptoError&) {
    logger_->error("[CREDENTIAL] [ERROR] AES-GCM encryption failed");
    return false;
  }
  // sealed.first is the nonce and sealed.second the ciphertext with its tag, in that order.
  const std::string text =
      formatCredentialFile(credentialFileObject(sealed.first, login.serverPublicKey, login.email, sealed.second));
  // The folder may have gone since the store was opened (a user cleaning up).
  createPrivateDirectories(storageDir_);
  // A write failure throws here; false is returned only for a failed encryption.
  replaceFilePrivately(credentialFilePath_, text);
  return true;
}

std::optional<StoredCredentials> CredentialStore::loadCredentials(const std::string& deviceId,
                                                                  const std::string& email) const {
  const auto document = readDocument("[CREDENTIAL] No credential file found", LogLevel::WARNING);
  if (!document) return std::nullopt;
  const auto read = readCredentialFile(*document);
  if (const auto* problem = problemOf(read)) {
    logger_->error(problem->message);
    return std::nullopt;
  }
  const auto& file = std::get<CredentialFile>(read);
  // The address is compared before any key is derived, so a file for another account costs no
  // decryption.
  if (file.email != email) {
    logger_->error("[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email");
    return std::nullopt;
  }
  const auto decoded = decodeSealed(file);
  if (const auto* problem = problemOf(decoded)) {
    logger_->error(problem->message);
    return std::nullopt;
  }
  const auto& [nonce, sealed] = std::get<std::pair<std::string, std::string>>(decoded);
  // Wiped cannot be copied, so the opened text is moved into place with emplace.
  std::optional<Wiped> plaintext;
  try {
    // The key is wiped at the end of this block, before the record is parsed; a runtime_error from
    // fileKey is not caught and reaches the caller.
    const Wiped key{fileKey(deviceId, email)};
    if (auto opened = crypto_.decryptAESGCM(key.bytes, nonce, sealed)) plaintext.emplace(std::move(*opened));
  } catch (const CryptoError&) {
  }
  if (!plaintext) {
    logger_->error("[CREDENTIAL] [ERROR] AES-GCM decryption failed");
    return std::nullopt;
  }
  // The server key comes from the readable part of the file, so updateServerPublicKey can change
  // it without resealing.
  auto record = readCredentialRecord(plaintext->bytes, file.serverPublicKey);
  if (const auto* problem = problemOf(record)) {
    logger_->error(problem->message);
    return std::nullopt;
  }
  return std::get<StoredCredentials>(std::move(record));
}

bool CredentialStore::deleteCredentials() const {
  // Removing a missing file is not an error; any other failure throws filesystem_error.
  fs::remove(credentialFilePath_);
  return true;
}

bool CredentialStore::hasCredentials() const {
  std::error_code ec;
  // An error from the test counts as no file.
  return fs::exists(credentialFilePath_, ec);
}

std::optional<CredentialStore::Info> CredentialStore::getCredentialInfo() const {
  if (!hasCredentials()) return std::nullopt;
  Info info;
  info.filePath = credentialFilePath_;
  const auto document = readDocument("[CREDENTIAL] No credential file found", LogLevel::WARNING);
  // A file that cannot be read, or is not a JSON object, still gives an Info holding only
  // filePath.
  if (!document || !document->is_object()) return info;
  auto text = [&](const char* name) -> std::optional<std::string> {
    const auto found = document->find(name);
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  info.email = text("email");
  info.serverPublicKey = text("serverPublicKey");
  // version is copied as whatever JSON it holds, with no type check.
  if (const auto found = document->find("version"); found != document->end()) info.version = *found;
  return info;
}

bool CredentialStore::updateServerPublicKey(const std::string& deviceId, const std::string& email,
                                            const std::string& newServerPublicKey) const {
  auto document = readDocument("[CREDENTIAL] [ERROR] No credential file found", LogLevel::ERROR);
  if (!document) return false;
  if (!document->is_object()) {
    logger_->error("[CREDENTIAL] [ERROR] Invalid credential file format");
    return false;
  }
  const auto stored = document->find("email");
  // A JSON value compared with a string is equal only when it is that same string, so a non-string
  // address counts as a mismatch.
  if (stored == document->end() || *stored != email) {
    logger_->error("[CREDENTIAL] [ERROR] Email mismatch during server key update");
    return false;
  }
  // The full open is the proof of the key; the file is read a second time for it and the document
  // read above is what gets rewritten.
  if (!loadCredentials(deviceId, email)) {
    logger_->error("[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email");
    return false;
  }
  (*document)["serverPublicKey"] = newServerPublicKey;
  // Only serverPublicKey changes; ordered_json keeps every other member, the sealed data included,
  // in its order.
  replaceFilePrivately(credentialFilePath_, formatCredentialFile(*document));
  return true;
}

}  // namespace tvx
