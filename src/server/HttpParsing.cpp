/*
 * Turns a stream of bytes into one HttpRequest by feeding Boost.Beast's request parser chunk by
 * chunk. It also supplies the small text helpers the handler uses: the Range header parser, query
 * and percent decoding, a comparison whose time does not depend on where texts differ, and the
 * extension table for content types. readRequest converts the finished parser through toRequest.
 * It maps parser errors through raiseParseError into BadRequest, which is answered with a status
 * page, or UnanswerableRequest, which gets no answer. Apart from the type table, which is built
 * once, the functions keep no state.
 */
#include "server/HttpParsing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/codec/Hex.h"

namespace tvx {

namespace http = boost::beast::http;

namespace {

// Compares with ASCII case folding byte by byte; the cast to unsigned char keeps std::tolower
// defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

HttpRequest toRequest(http::request_parser<http::string_body>& parser) {
  // release moves the message out of the parser, so this runs only after parsing is done. Header
  // fields keep their order and duplicates, and header() returns the first match.
  auto message = parser.release();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

[[noreturn]] void raiseParseError(const boost::beast::error_code& ec) {
  // Only the header and body limits get their own status codes. A bad Content-Length closes the
  // connection without an answer, and every other parse error becomes 400.
  if (ec == http::error::header_limit) throw BadRequest(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) throw BadRequest(413, "Request Entity Too Large");
  if (ec == http::error::bad_content_length) throw UnanswerableRequest("Invalid Content-Length header");
  throw BadRequest(400, "Bad request syntax (" + ec.message() + ")");
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpRequest> readRequest(const ByteSource& source, const RequestLimits& limits,
                                       const std::function<void()>& onExpectContinue) {
  http::request_parser<http::string_body> parser;
  // Beast takes a 32-bit header limit, so larger limits are clamped to UINT32_MAX.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.headerLimit, UINT32_MAX)));
  parser.body_limit(limits.bodyLimit);
  // Eager mode lets one put call go on from the header block into the body, so a chunk holding
  // both is consumed in one pass.
  parser.eager(true);

  std::array<char, 8192> chunk{};
  std::string pending;  // bytes received and not yet taken by the parser
  bool receivedAny = false;
  bool continueSent = false;
  while (!parser.is_done()) {
    // Because it is checked before each read, this fires at most once, after the header block is
    // complete and before more bytes are waited for. If the whole body came with the headers, the
    // loop ends first and no interim response is sent.
    if (!continueSent && parser.is_header_done()) {
      continueSent = true;
      const auto& fields = parser.get();
      const auto expect = fields.find(http::field::expect);
      if (onExpectContinue && expect != fields.end() && iequals(expect->value(), "100-continue")) onExpectContinue();
    }
    const std::size_t n = source(chunk.data(), chunk.size());
    if (n == 0) {
      // A stream that ends before any byte is an idle connection closing, not an error. After some
      // bytes, end of stream must complete the message, or the request is unanswerable.
      if (!receivedAny) return std::nullopt;
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) throw UnanswerableRequest("Connection closed inside a request");
      break;
    }
    receivedAny = true;
    pending.append(chunk.data(), n);
    // The parser takes whole header blocks only, so offer everything received so far.
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      // put may take only part of the buffer. The bytes it used are dropped, and the rest stays
      // pending for the next call or the next read.
      const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        // Headers not complete: the limit must hold for what has been buffered, not only for
        // what the parser has taken.
        if (!parser.is_header_done() && pending.size() > limits.headerLimit) {
          throw BadRequest(431, "Request Header Fields Too Large");
        }
        break;
      }
      if (ec) raiseParseError(ec);
      // No progress without an error means more input is needed, so the inner loop stops instead
      // of spinning.
      if (used == 0) break;
    }
  }
  return toRequest(parser);
}

std::pair<RangeParse, ByteRange> parseByteRangeText(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // An empty or whitespace-only header is BLANK, not INVALID.
  if (std::all_of(text.begin(), text.end(), isSpace)) return {RangeParse::BLANK, {}};
  // Not anchored at the start: "bytes=" may follow other text, but the range must end the text. What
  // follows the last "bytes=" holds no "bytes=", so only that one can start a match. A plain scan: the
  // header can hold 64 KiB of digits, and a backtracking matcher recurses once per character.
  static constexpr std::string_view UNIT = "bytes=";
  const std::size_t unit = text.rfind(UNIT);
  if (unit == std::string_view::npos) return {RangeParse::INVALID, {}};
  std::string_view rest = text.substr(unit + UNIT.size());
  // Takes a run of decimal digits; nullopt when its value does not fit a file offset.
  auto number = [&rest](std::size_t& digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    bool overflow = false;
    digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
      // The overflow is tested before multiplying. When value equals max/10 (1844674407370955161),
      // a final digit of 5 still fits and 6 overflows. Digits keep being consumed after an
      // overflow, so rest still moves past the whole run.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
      ++digits;
    }
    rest.remove_prefix(digits);
    if (overflow) return std::nullopt;
    return value;
  };
  std::size_t digits = 0;
  const auto first = number(digits);
  // The range must start with digits and then '-'. "bytes=0-499" gives first 0 and last 499,
  // "bytes=500-" gives an open end, and a suffix range such as "bytes=-500" is INVALID.
  if (digits == 0 || rest.empty() || rest.front() != '-') return {RangeParse::INVALID, {}};
  rest.remove_prefix(1);
  const auto last = number(digits);
  // Anything after the second number fails, so a list such as "bytes=0-1,5-6" is INVALID rather
  // than yielding its first range. A reversed range such as "bytes=5-3" fails below.
  if (!rest.empty()) return {RangeParse::INVALID, {}};
  if (!first || (digits > 0 && !last)) return {RangeParse::INVALID, {}};  // more digits than an offset can have
  ByteRange range{*first, digits > 0 ? last : std::nullopt};
  if (range.last && *range.last < range.first) return {RangeParse::INVALID, {}};
  return {RangeParse::VALID, range};
}

QueryMap parseQuery(std::string_view query) {
  QueryMap result;
  std::size_t pos = 0;
  // Looping while pos <= size visits the piece after a trailing '&' and the single empty piece of
  // an empty query. Only the first '=' splits. Example: "a=1&a=2&b=&c&k+1=x%3Dy" gives a: ["1",
  // "2"] and "k 1": ["x=y"]; b and c are dropped.
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value = percentDecode(pair.substr(eq + 1), true);
    // A parameter whose decoded value is empty is dropped entirely, so its key never appears in
    // the map.
    if (value.empty()) continue;
    result[percentDecode(pair.substr(0, eq), true)].push_back(std::move(value));
  }
  return result;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after '%': "%41" becomes "A". A '%' too close to the end, as
    // in "%4", is copied unchanged, as is one whose two characters are not both accepted by
    // hexDigitValue.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexDigitValue(text[i + 1]);
      const int lo = hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // '+' becomes a space only as a literal character, so "%2B" still decodes to '+'.
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Walks the longer text whatever the contents, folding the length difference into the result.
  const std::size_t n = std::max(a.size(), b.size());
  // A length mismatch marks the texts unequal from the start, since padding with zero bytes alone
  // would make "ab" and "ab\0" compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

std::string guessContentType(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // extension() takes the part from the last dot, so "a.tar.gz" maps to application/gzip.
  // Lowercasing lets ".PNG" match, and a name without an extension gives application/octet-stream.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = TYPES.find(ext);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

}  // namespace tvx
