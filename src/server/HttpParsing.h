// Request parsing and the small text codecs of the download server. Kept free of socket code so the
// fuzz targets can drive them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/Percent.h"  // percentEncodePath

namespace tvx {

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

struct RequestLimits {
  std::size_t headerLimit = 64 * 1024;  // request line and header fields together
  std::size_t bodyLimit = 1024 * 1024;  // the page's signalling bodies are a few KiB
};

// A request the server answers with a standard error page (status and reason phrase).
class BadRequest : public std::runtime_error {
 public:
  BadRequest(int status, std::string reason) : std::runtime_error(reason), status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

// A request that gets no answer at all (a "Content-Length" that is not a whole number, a stream
// that ends inside a request): the connection just ends and the error is logged.
class UnanswerableRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Source of request bytes: fills up to `size` bytes, returns 0 at end of stream.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Reads one request. nullopt when the stream ended before its first byte. Throws BadRequest or
// UnanswerableRequest for bad input; errors of the source pass through.
// onExpectContinue runs once when the header block asks for "100-continue" and the body has not
// arrived yet (clients such as curl otherwise wait a second before they send it).
std::optional<HttpRequest> readRequest(const ByteSource& source, const RequestLimits& limits = {},
                                       const std::function<void()>& onExpectContinue = {});

// ---------------------------------------------------------------------------
// "Range" header
// ---------------------------------------------------------------------------
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeParse { BLANK, INVALID, VALID };
// "bytes=FIRST-[LAST]" at the end of the text (anything may come before "bytes=").
std::pair<RangeParse, ByteRange> parseByteRangeText(std::string_view text);

// ---------------------------------------------------------------------------
// Paths, queries and names
// ---------------------------------------------------------------------------
using QueryMap = std::map<std::string, std::vector<std::string>>;
// Form decoding ("+" is a space, percent escapes); parameters without a value are dropped.
QueryMap parseQuery(std::string_view query);

// Percent-decodes; with plusAsSpace, "+" becomes a space. Malformed escapes stay as they are.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);

// Compares without an early exit, so the time taken does not reveal where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Content type from the file name's extension; application/octet-stream when unknown.
std::string guessContentType(const std::filesystem::path& path);

}  // namespace tvx
