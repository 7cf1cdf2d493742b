// The two text forms of the credential file, free of files and cryptography so that the reader
// can be fuzzed on its own (fuzz/FuzzCredentialFile.cpp): the file object, whose e-mail address,
// server key and version stay readable, and the login record sealed with AES-GCM inside it.
//
// File (two-space indentation, members in this order, non-ASCII as \u escapes, no final line
// feed):
//   {
//     "nonce": "<base64 of 12 bytes>",
//     "serverPublicKey": "<the service's key text>",
//     "email": "<the account's address>",
//     "ciphertext": "<base64 of the sealed record and its 16-byte tag>",
//     "version": 1
//   }
// Record (compact JSON): clientPrivateKey, clientPublicKey, deviceId (the public device
// identifier), serialNumber, createdAt.
//
// The readers never throw: what they cannot use comes back as a CredentialProblem holding the
// "[CREDENTIAL] ..." line that the store logs. Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tvx {

inline constexpr const char* CREDENTIAL_FILE_NAME = ".credential";
inline constexpr int CREDENTIAL_VERSION = 1;

// The login kept in the file, as the store gives it back.
struct StoredCredentials {
  std::string clientPrivateKey;
  std::string clientPublicKey;
  std::string deviceId;  // the public device identifier
  std::string serialNumber;
  std::string createdAt;
  std::string serverPublicKey;  // from the readable part of the file, not from the record
  bool operator==(const StoredCredentials&) const = default;
};

// A file object with every member this program needs, each of the right type, at its version.
struct CredentialFile {
  nlohmann::ordered_json document;  // every member as read, in the file's order
  std::string nonce;                // base64 text, as in the file
  std::string serverPublicKey;
  std::string email;
  std::string ciphertext;  // base64 text, as in the file
};

// Why a file or a record cannot be used: the line to log.
struct CredentialProblem {
  std::string message;
};

// --- writing ----------------------------------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" in UTC; without the point and fraction when it is zero.
std::string formatCreatedAt(std::chrono::system_clock::time_point time);

// The record's plaintext: compact JSON of the five record members (serverPublicKey is not in it).
// Throws std::invalid_argument for a text that is not UTF-8.
std::string formatCredentialRecord(const StoredCredentials& record);

// The file object of a sealed record, members in the file's order.
nlohmann::ordered_json credentialFileObject(std::string_view nonce, const std::string& serverPublicKey,
                                            const std::string& email, std::string_view sealed);

// The file's text. Throws std::invalid_argument for a text that is not UTF-8.
std::string formatCredentialFile(const nlohmann::ordered_json& document);

// --- reading ----------------------------------------------------------------------------------

// The file's text as JSON (members in their order), or the "not valid JSON" problem.
std::variant<nlohmann::ordered_json, CredentialProblem> parseCredentialDocument(std::string_view text);

// The members every later step needs, with the version checked.
std::variant<CredentialFile, CredentialProblem> readCredentialFile(const nlohmann::ordered_json& document);

// The nonce (12 bytes) and the sealed record with its tag, decoded from the file's base64.
std::variant<std::pair<std::string, std::string>, CredentialProblem> decodeSealed(const CredentialFile& file);

// The opened record, with the file's server key added.
std::variant<StoredCredentials, CredentialProblem> readCredentialRecord(std::string_view plaintext,
                                                                        const std::string& serverPublicKey);

}  // namespace tvx
