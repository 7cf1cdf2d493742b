// A POST body of the signalling endpoints as the server takes it: the depth-limited parse, then the
// readers that turn it into what the manager's loop gets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/SpacedJson.h"
#include "webrtc/Signalling.h"

namespace {

std::size_t depthOf(const nlohmann::json& document) {
  // Without recursion: a deep document is what this target looks for.
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& element : *value) pending.emplace_back(&element, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json body;
  try {
    body = text.empty() ? nlohmann::json::object() : tvx::parseJsonNoDeeperThan(text, tvx::MAX_EXTERNAL_JSON_DEPTH);
  } catch (const tvx::JsonTooDeep&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;  // not JSON, or a number out of range: the server writes no response
  }
  if (depthOf(body) > tvx::MAX_EXTERNAL_JSON_DEPTH) __builtin_trap();
  // Whatever was accepted can be copied and written, as handlers and logs may do.
  const nlohmann::json copy = body;
  if (copy != body) __builtin_trap();
  (void)tvx::spacedJson(copy);

  (void)tvx::readAnswer(body);
  (void)tvx::readCompletion(body);
  const auto candidate = tvx::readCandidate(body);
  if (auto line = tvx::formatCandidateLine(candidate.candidate)) {
    if (tvx::formatCandidateLine(*line) != line) __builtin_trap();
  }
  return 0;
}
