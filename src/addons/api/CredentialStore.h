// The stored login: the device's key pair, the public device identifier, the account serial and
// the service's public key, kept in ".credential" in the storage directory so that later runs can
// act for the account without logging in again. The record is sealed with AES-256-GCM under a key
// derived (HKDF-SHA-256, info "talvero-credential-store") from the device identifier followed by
// the e-mail address, so only this machine reads it back, and only for that address; the address,
// the server key and the version stay readable. The text forms are in CredentialFile.h.
//
// Typical use:
//   CredentialStore store(CryptoInterface(), StorageLocator::getInstance().ensureStorageDir());
//   store.saveCredentials({.deviceId = Device::generateId(), .publicDeviceId = ..., .email = ...});
//   if (auto login = store.loadCredentials(Device::generateId(), email)) ...
//
// Results and errors:
//   loadCredentials, updateServerPublicKey: nullopt or false with one "[CREDENTIAL] ..." log line
//     for a missing file, a file that cannot be read or is not JSON, a wrong format or version,
//     another e-mail address, or a record that does not open (another machine, an altered file).
//     Such a file is left where it is.
//   saveCredentials: false with a log line when the encryption fails; std::runtime_error "Failed
//     to derive secret key"; std::invalid_argument for a text that is not UTF-8.
//   construction, saveCredentials, updateServerPublicKey, deleteCredentials: a file-system error
//     (std::filesystem::filesystem_error) reaches the caller; a failed write leaves the old file.
// Folders the store creates are mode 0700 and the file is mode 0600, always replaced whole
// (temporary file, flushed, renamed), so a crash never leaves half a login.
//
// Threads: nothing is cached, every operation reads or writes the file anew; any thread, but
// meant for the one that runs the login or the command. Two writers at once each leave a whole
// file; the later one wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "addons/api/CredentialFile.h"
#include "addons/api/Crypto.h"
#include "core/Kernel.h"

namespace tvx {

class CredentialStore {
 public:
  // A login to keep.
  struct Login {
    std::string deviceId;  // the device identifier: key material only, never written
    std::string publicDeviceId;
    std::string email;
    std::string clientPrivateKey;
    std::string clientPublicKey;
    std::string serialNumber;
    std::string serverPublicKey;
  };

  // What the file says without the key. Members that are absent, or not text, are nullopt.
  struct Info {
    std::optional<std::string> email;
    std::optional<std::string> serverPublicKey;
    std::optional<nlohmann::ordered_json> version;
    bool hasCredentials = true;
    std::filesystem::path filePath;
  };

  // `storagePath` naming an existing regular file: that file, in its folder. Otherwise the folder
  // is `storageDir`, or else the folder part of `storagePath`; it is created when missing and the
  // file is ".credential" in it. std::invalid_argument when neither is given.
  CredentialStore(CryptoInterface cryptoBackend, std::optional<std::filesystem::path> storageDir,
                  std::optional<std::filesystem::path> storagePath = std::nullopt);

  const std::filesystem::path& storageDir() const { return storageDir_; }
  const std::filesystem::path& credentialFilePath() const { return credentialFilePath_; }

  bool saveCredentials(const Login& login) const;
  std::optional<StoredCredentials> loadCredentials(const std::string& deviceId, const std::string& email) const;
  // True, with or without a file to remove.
  bool deleteCredentials() const;
  bool hasCredentials() const;
  // nullopt when there is no file; a file that cannot be read or is not JSON gives every member
  // nullopt (and its log line).
  std::optional<Info> getCredentialInfo() const;
  // Puts another server key in the file, keeping the sealed record byte for byte, once the record
  // has been opened with `deviceId` and `email` as proof.
  bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                             const std::string& newServerPublicKey) const;

 private:
  // The file's JSON, or nullopt after logging why not: `noFile` at `noFileLevel`, or why it
  // cannot be read or is not JSON.
  std::optional<nlohmann::ordered_json> readDocument(const char* noFile, LogLevel noFileLevel) const;
  std::string fileKey(const std::string& deviceId, const std::string& email) const;

  CryptoInterface crypto_;
  std::filesystem::path storageDir_;
  std::filesystem::path credentialFilePath_;
  LoggerPtr logger_;
};

}  // namespace tvx
