// Feeds arbitrary relay bytes, split into reads at fuzzer-chosen points, through the frame reader
// and the message decoder; checks that frames never exceed the limit and the buffer stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: read size (1..256), so frames get split across reads in many ways.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  tvx::FrameBuffer buffer;
  while (!input.empty()) {
    const auto n = std::min(chunk, input.size());
    buffer.append(input.substr(0, n));
    input.remove_prefix(n);
    try {
      while (auto frame = buffer.next()) {
        if (frame->size() > tvx::MAX_FRAME_LENGTH) std::abort();
        try {
          const auto message = tvx::decodeMessage(*frame);
          (void)tvx::isHeartbeat(message);
          if (const auto* value = tvx::messageValue(message, "Hello")) (void)value->is_number_integer();
          (void)tvx::encodeMessage(message);
        } catch (const tvx::FrameDecodeError&) {
        }
      }
    } catch (const tvx::FrameTooLarge& e) {
      if (e.index <= tvx::MAX_FRAME_LENGTH) std::abort();
      return 0;
    }
    if (buffer.size() > tvx::MAX_FRAME_LENGTH + tvx::FRAME_READ_SIZE) std::abort();
  }
  return 0;
}
