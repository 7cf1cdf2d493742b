// Remote input of the signalling endpoints: the recipient's candidate lines and its client info.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/ClientInfo.h"
#include "webrtc/Signalling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = tvx::formatCandidateLine(text)) {
    // What we rebuild must read back as itself.
    if (tvx::formatCandidateLine(*line) != line) __builtin_trap();
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) (void)tvx::ClientInfo::fromJson(json);
  (void)tvx::addMaxMessageSize(text, 262144);
  return 0;
}
