// Fuzz target: the service's upload answers as the strategies read them (announcement, push plan,
// chunk answers) and the link texts they print. Nothing may throw or crash, whatever the JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "addons/upload/UploadAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tvx::upload;
  (void)storedUntil(text);
  (void)settingsLink(text);
  (void)printable(text);
  (void)availableGiBFromMeminfo(text);
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  (void)succeeded(answer);
  (void)messageOf(answer, "none");
  (void)readUploadIdentity(answer);
  for (const std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, 10 * MiB, 3 * GiB}) {
    const auto plan = readPushPlan(answer, fileSize);
    if (plan.chunkSize < MIN_CHUNK_SIZE && plan.chunkSize != fileSize) __builtin_trap();
  }
  return 0;
}
