// Feeds arbitrary bytes as the service's answers: as a relay list, as an error answer, as a form
// page with a CSRF token, and as JSON to sign, parsed as the HTTP client parses every answer (no
// deeper than MAX_EXTERNAL_JSON_DEPTH). Checks that an error answer's message holds no control
// character, that the compact signing form is ASCII only and reads back as the same value, and
// that a relay entry always has a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/api/ApiProtocol.h"
#include "core/Errors.h"
#include "core/codec/SpacedJson.h"
#include "tunnel/RelayList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const unsigned char c : tvx::errorAnswerMessage(401, text))
    if (c < 0x20 || c == 0x7F) std::abort();
  if (const auto token = tvx::findCsrfToken(text)) {
    if (token->empty() || token->find('\n') != std::string::npos) std::abort();
  }
  (void)tvx::signingMessage("post", "/api/upload", 0, text);

  nlohmann::json answer;
  try {
    answer = tvx::parseJsonNoDeeperThan(text, tvx::MAX_EXTERNAL_JSON_DEPTH);
  } catch (const tvx::JsonTooDeep&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }

  const std::string compact = tvx::compactJSON(answer);
  // Non-ASCII goes as \u escapes and control characters are escaped inside strings.
  for (unsigned char c : compact)
    if (c >= 0x80 || c < 0x20) std::abort();
  if (nlohmann::json::parse(compact) != answer) std::abort();

  try {
    for (const auto& entry : tvx::relayEntries(answer))
      if (tvx::relayHost(entry).empty()) std::abort();
  } catch (const tvx::ConnectionError&) {
  }
  return 0;
}
