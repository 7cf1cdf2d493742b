// Fuzz target: the service's upload answers as the strategies read them (announcement, push plan,
// chunk answers) and the link texts they print, parsed as the HTTP client parses every answer.
// Nothing may throw or crash, whatever the JSON; the messages and links that reach the terminal
// hold no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "addons/upload/UploadAnswers.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tvx::upload;
  (void)storedUntil(text);
  (void)settingsLink(text);
  (void)tvx::printable(text);
  (void)availableGiBFromMeminfo(text);
  nlohmann::json answer;
  try {
    answer = tvx::parseJsonNoDeeperThan(text, tvx::MAX_EXTERNAL_JSON_DEPTH);
  } catch (const tvx::JsonTooDeep&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  (void)succeeded(answer);
  for (const unsigned char c : messageOf(answer, "none"))
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  if (const auto link = uploadLink(answer))
    for (const unsigned char c : *link)
      if (c <= 0x20 || c >= 0x7F) __builtin_trap();
  (void)readUploadIdentity(answer);
  for (const std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, 10 * MiB, 3 * GiB}) {
    const auto plan = readPushPlan(answer, fileSize);
    if (plan.chunkSize < MIN_CHUNK_SIZE && plan.chunkSize != fileSize) __builtin_trap();
  }
  return 0;
}
