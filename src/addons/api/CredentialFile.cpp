/*
 * Converts a login between its record, its sealed file object and the file's text, and back again.
 * Writing builds the compact record plaintext, wraps its sealed bytes in the five-member file
 * object and indents that into the file text. Reading runs in a fixed order:
 * parseCredentialDocument, readCredentialFile, decodeSealed, then readCredentialRecord on the
 * plaintext the caller opened. Each reader returns its value or a CredentialProblem, and catches
 * the JSON library's exceptions instead of letting them escape.
 */
#include "addons/api/CredentialFile.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/codec/Base64.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Utf8.h"

namespace tvx {

namespace {

// The usual AES-GCM nonce length; decodeSealed rejects a nonce of any other length.
constexpr std::size_t GCM_NONCE_BYTES = 12;

// All five must be present before the version is checked; only the first four are checked as
// strings, since version is checked as a number.
constexpr std::array<const char*, 5> FILE_MEMBERS{"nonce", "serverPublicKey", "email", "ciphertext", "version"};
constexpr std::array<const char*, 5> RECORD_MEMBERS{"clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber",
                                                    "createdAt"};

// Fixed texts, so no content from the file reaches the log line.
const CredentialProblem INVALID_FILE{"[CREDENTIAL] [ERROR] Invalid credential file format"};
const CredentialProblem INVALID_DATA{"[CREDENTIAL] [ERROR] Invalid credential data format"};

// Texts go into JSON as \u escapes, which only UTF-8 has; the library would throw its own error.
void requireUtf8(const std::string& text, const char* what) {
  if (!isValidUtf8(text)) throw std::invalid_argument(std::string(what) + " is not UTF-8 text");
}

// Returns true only when every name is present with a string value; a missing or non-string member
// gives false.
template <class Json>
bool hasStrings(const Json& object, const auto& names) {
  for (const char* name : names) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return false;
  }
  return true;
}

// A version as a person would write it: 2, 1.5, or the text of a string without its quotes.
std::string versionText(const nlohmann::ordered_json& version) {
  return version.is_string() ? version.get<std::string>() : version.dump(-1, ' ', true);
}

}  // namespace

std::string formatCreatedAt(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps micros between 0 and 999999, even before the
  // epoch.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto micros = duration_cast<microseconds>(time - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::array<char, 40> text{};
  std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  // For example, 12:00:00.25 gives micros 250000 and ".250000"; the date part is 19 characters, so
  // the 40-byte buffer has room.
  if (micros != 0)
    length += static_cast<std::size_t>(
        std::snprintf(text.data() + length, text.size() - length, ".%06lld", static_cast<long long>(micros)));
  return std::string(text.data(), length) + "+00:00";
}

std::string formatCredentialRecord(const StoredCredentials& record) {
  nlohmann::ordered_json object;
  // The array fixes the member order in the ordered object.
  const std::array<std::pair<const char*, const std::string*>, 5> members{{
      {"clientPrivateKey", &record.clientPrivateKey},
      {"clientPublicKey", &record.clientPublicKey},
      {"deviceId", &record.deviceId},
      {"serialNumber", &record.serialNumber},
      {"createdAt", &record.createdAt},
  }};
  for (const auto& [name, value] : members) {
    // The check runs before the dump, which would otherwise throw the library's own error for bad
    // UTF-8.
    requireUtf8(*value, name);
    object[name] = *value;
  }
  return object.dump(-1, ' ', true);
}

nlohmann::ordered_json credentialFileObject(std::string_view nonce, const std::string& serverPublicKey,
                                            const std::string& email, std::string_view sealed) {
  nlohmann::ordered_json document;
  // Both binary values go in as base64, so only serverPublicKey and email can hold bad UTF-8 text.
  document["nonce"] = base64Encode(nonce);
  document["serverPublicKey"] = serverPublicKey;
  document["email"] = email;
  document["ciphertext"] = base64Encode(sealed);
  document["version"] = CREDENTIAL_VERSION;
  return document;
}

std::string formatCredentialFile(const nlohmann::ordered_json& document) {
  try {
    return document.dump(2, ' ', true);
  } catch (const nlohmann::json::type_error&) {
    throw std::invalid_argument("a credential file member is not UTF-8 text");
  }
}

std::variant<nlohmann::ordered_json, CredentialProblem> parseCredentialDocument(std::string_view text) {
  // The reason names a place, never the content: these lines go to the error reports, and the
  // file holds the e-mail address.
  constexpr const char* NOT_JSON = "[CREDENTIAL] [ERROR] Credential file is not valid JSON";
  try {
    return parseJsonNoDeeperThan<nlohmann::ordered_json>(text, MAX_CREDENTIAL_DEPTH);
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error is caught first so the byte offset can be reported; the generic json::exception
    // catch below takes the remaining library errors.
    return CredentialProblem{std::string(NOT_JSON) + " (at byte " + std::to_string(e.byte) + ")"};
  } catch (const JsonTooDeep&) {
    return CredentialProblem{std::string(NOT_JSON) + " (nested too deeply)"};
  } catch (const nlohmann::json::exception&) {
    return CredentialProblem{std::string(NOT_JSON) + " (a value out of range)"};
  }
}

std::variant<CredentialFile, CredentialProblem> readCredentialFile(const nlohmann::ordered_json& document) {
  if (!document.is_object()) return INVALID_FILE;
  for (const char* name : FILE_MEMBERS)
    if (!document.contains(name)) return INVALID_FILE;
  // The version is checked before the member types, so a file from another version reports its
  // version even if its other members differ.
  const auto& version = document["version"];
  if (!version.is_number() || version != CREDENTIAL_VERSION)
    return CredentialProblem{"[CREDENTIAL] [ERROR] Unsupported credential file version: " + versionText(version)};
  if (!hasStrings(document, std::array{"nonce", "serverPublicKey", "email", "ciphertext"})) return INVALID_FILE;
  return CredentialFile{document, document["nonce"].get<std::string>(), document["serverPublicKey"].get<std::string>(),
                        document["email"].get<std::string>(), document["ciphertext"].get<std::string>()};
}

std::variant<std::pair<std::string, std::string>, CredentialProblem> decodeSealed(const CredentialFile& file) {
  auto nonce = base64Decode(file.nonce);
  auto sealed = base64Decode(file.ciphertext);
  // A sealed part of any length passes here, even an empty one; its tag is checked when the caller
  // opens it.
  if (!nonce || nonce->size() != GCM_NONCE_BYTES || !sealed) return INVALID_FILE;
  return std::pair{std::move(*nonce), std::move(*sealed)};
}

std::variant<StoredCredentials, CredentialProblem> readCredentialRecord(std::string_view plaintext,
                                                                        const std::string& serverPublicKey) {
  nlohmann::json record;
  try {
    // The record is parsed into unordered JSON, and any failure gives the fixed INVALID_DATA, with
    // no position and no content.
    record = parseJsonNoDeeperThan(plaintext, MAX_CREDENTIAL_DEPTH);
  } catch (const std::exception&) {  // not JSON, too deep, a number out of range
    return INVALID_DATA;
  }
  if (!record.is_object() || !hasStrings(record, RECORD_MEMBERS)) return INVALID_DATA;
  // serverPublicKey comes from the caller's file, not from the record.
  return StoredCredentials{record["clientPrivateKey"].get<std::string>(), record["clientPublicKey"].get<std::string>(),
                           record["deviceId"].get<std::string>(),         record["serialNumber"].get<std::string>(),
                           record["createdAt"].get<std::string>(),        serverPublicKey};
}

}  // namespace tvx
