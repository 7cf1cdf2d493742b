// The "Range" parser: whatever the text, a valid result never has its last position before its first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/HttpParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [kind, range] = tvx::parseByteRangeText(text);
  if (kind == tvx::RangeParse::VALID) {
    if (range.last && *range.last < range.first) std::abort();
    if (text.find("bytes=") == std::string_view::npos) std::abort();
  }
  return 0;
}
