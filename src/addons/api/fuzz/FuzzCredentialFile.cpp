// Any bytes as a credential file and as an opened record: the readers answer with a value or a
// problem line, never a crash, and what they accept is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "addons/api/CredentialFile.h"

namespace {

void asFile(std::string_view text) {
  auto parsed = tvx::parseCredentialDocument(text);
  const auto* document = std::get_if<nlohmann::ordered_json>(&parsed);
  if (document == nullptr) return;
  const auto read = tvx::readCredentialFile(*document);
  const auto* file = std::get_if<tvx::CredentialFile>(&read);
  if (file == nullptr) return;
  (void)tvx::decodeSealed(*file);
  // An update of the server key writes the document it read; it must read back the same.
  const auto again = tvx::parseCredentialDocument(tvx::formatCredentialFile(file->document));
  const auto* reread = std::get_if<nlohmann::ordered_json>(&again);
  if (reread == nullptr || *reread != file->document) __builtin_trap();
}

void asRecord(std::string_view text) {
  const auto read = tvx::readCredentialRecord(text, "server key");
  const auto* record = std::get_if<tvx::StoredCredentials>(&read);
  if (record == nullptr) return;
  const auto again = tvx::readCredentialRecord(tvx::formatCredentialRecord(*record), "server key");
  const auto* reread = std::get_if<tvx::StoredCredentials>(&again);
  if (reread == nullptr || *reread != *record) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  asFile(text);
  asRecord(text);
  return 0;
}
