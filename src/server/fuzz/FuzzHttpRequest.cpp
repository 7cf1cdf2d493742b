// Request reading with arbitrary bytes, delivered in pieces whose size the input also chooses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/codec/Base64.h"
#include "core/codec/Utf8.h"
#include "server/HttpParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, from 1 to 64. For example, 200 gives 1 + 200 % 64 = 9, so
  // each read delivers at most 9 bytes. The remaining bytes are the request text.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t offset = 0;
  auto source = [&](char* buffer, std::size_t capacity) {
    // Each read returns the smallest of the piece size, the buffer's room and the text left. Once
    // the text is used up it returns 0, which is end of input.
    const std::size_t n = std::min({piece, capacity, text.size() - offset});
    std::copy_n(text.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  try {
    const auto request = tvx::readRequest(source, tvx::RequestLimits{4096, 4096});
    if (request) {
      (void)request->header("Content-Length");
      // Only what follows the first '?' reaches parseQuery; the whole target still goes through
      // percentDecode.
      const auto mark = request->target.find('?');
      if (mark != std::string::npos) (void)tvx::parseQuery(request->target.substr(mark + 1));
      (void)tvx::percentDecode(request->target);
      if (const auto auth = request->header("Authorization")) {
        // Authorization values go through the lenient decoder and then the UTF-8 check, so any
        // bytes are tried.
        const std::string decoded = tvx::base64DecodeLenient(*auth);
        (void)tvx::isValidUtf8(decoded);
      }
    }
  } catch (const tvx::BadRequest&) {
  } catch (const tvx::UnanswerableRequest&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
