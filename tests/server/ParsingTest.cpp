// The request reader and the text codecs, without sockets.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "server/DownloadHandler.h"
#include "server/HttpParsing.h"

namespace tvx::test {
namespace {

// Feeds the text in pieces of the given size, like a slow network would.
ByteSource pieces(const std::string& text, std::size_t size) {
  // The offset lives behind a shared_ptr so that every copy of the returned function advances the
  // same read position.
  auto offset = std::make_shared<std::size_t>(0);
  return [text, size, offset](char* buffer, std::size_t capacity) {
    // Each call copies at most the piece size, the caller's capacity and what remains; once the
    // text is used up it returns 0.
    const std::size_t n = std::min({size, capacity, text.size() - *offset});
    std::copy_n(text.data() + *offset, n, buffer);
    *offset += n;
    return n;
  };
}

TEST(ReadRequest, SameResultWhateverThePieceSize) {
  const std::string raw =
      "POST /Ab3dE6gH/answer?x=1 HTTP/1.1\r\nHost: h\r\nuser-agent: UA\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  // Piece sizes range from one byte to far beyond the whole request, so header and body boundaries
  // fall mid-piece in every way.
  for (const std::size_t size : {1u, 2u, 7u, 64u, 100000u}) {
    SCOPED_TRACE(size);
    const auto request = readRequest(pieces(raw, size));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/Ab3dE6gH/answer?x=1");
    // Header lookup ignores case: the request sends user-agent and the test asks for User-Agent.
    EXPECT_EQ(request->header("User-Agent"), "UA");
    EXPECT_EQ(request->body, "{\"a\":1}");
  }
  // A source that yields nothing at once gives no request rather than a BadRequest.
  EXPECT_FALSE(readRequest(pieces("", 1)));
}

TEST(ReadRequest, LimitsHoldWhenHeadersArriveSlowly) {
  const std::string raw = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'v') + "\r\n\r\n";
  try {
    // With small limits a 5000-byte header value arriving three bytes at a time must still be
    // refused with 431, so the limit holds for the text gathered across pieces.
    readRequest(pieces(raw, 3), RequestLimits{1024, 1024});
    FAIL() << "no limit";
  } catch (const BadRequest& e) {
    EXPECT_EQ(e.status, 431);
  }
}

struct QueryCase {
  std::string text;
  QueryMap expected;
};

TEST(ParseQuery, FormDecodingDropsEmptyValues) {
  // Repeated keys keep their values in order, '+' becomes a space, a key with an empty value or no
  // '=' is dropped, a broken escape such as %2 stays literal, and only the first '=' splits key
  // from value.
  const std::vector<QueryCase> cases = {
      {"", {}},
      {"peer=abc", {{"peer", {"abc"}}}},
      {"a=1&a=2&b=x+y", {{"a", {"1", "2"}}, {"b", {"x y"}}}},
      {"debug=&webrtc=on&flag", {{"webrtc", {"on"}}}},
      {"n%61me=v%20w%2", {{"name", {"v w%2"}}}},
      {"&&=x&k==v", {{"", {"x"}}, {"k", {"=v"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.text), c.expected) << c.text;
}

TEST(PercentEncodePath, KeepsUnreservedAndSlash) {
  // Letters, digits, '-', '_', '.', '~' and '/' stay; every other byte becomes %XX in upper-case
  // hex, so ä gives its two UTF-8 bytes.
  EXPECT_EQ(percentEncodePath("a-Z_0.~/b c%ä\n"), "a-Z_0.~/b%20c%25%C3%A4%0A");
}

TEST(ParseByteRange, InvalidRangesAreLoggedBlankOnesAreNot) {
  PrintCapture capture;
  LogCapture logs;
  // Both captures catch output, so the log check below sees what the parser wrote.
  EXPECT_EQ(DownloadHandler::_parseByteRange("bytes=3-7"), (ByteRange{3, 7}));
  EXPECT_EQ(DownloadHandler::_parseByteRange("bytes=3-"), (ByteRange{3, std::nullopt}));
  EXPECT_FALSE(DownloadHandler::_parseByteRange("  "));
  EXPECT_FALSE(logs.logged("Invalid byte range"));
  // An end before the start is rejected and logged with the header text, unlike the blank value
  // above.
  EXPECT_FALSE(DownloadHandler::_parseByteRange("bytes=7-3"));
  EXPECT_TRUE(logs.logged("Invalid byte range bytes=7-3"));
  // The range must end the text; anything may come before "bytes=".
  EXPECT_FALSE(DownloadHandler::_parseByteRange("bytes=1-2 "));
  // The text before bytes= is skipped even when it ends in a comma.
  EXPECT_EQ(DownloadHandler::_parseByteRange("x, bytes=1-2"), (ByteRange{1, 2}));
}

// Header-sized digit runs are scanned, not matched by recursion; values beyond a file offset are invalid.
TEST(ParseByteRange, LongDigitRunsAndOverflow) {
  const std::string digits(35000, '9');
  const std::string zeros(35000, '0');
  // Leading zeros are harmless and the largest 64-bit value is accepted, but one more in either
  // position, trailing junk, a missing start or a doubled dash gives nullopt; of two ranges the
  // last one counts.
  const std::vector<std::pair<std::string, std::optional<ByteRange>>> cases = {
      {"bytes=" + digits + "-", std::nullopt},
      {"bytes=0-" + digits, std::nullopt},
      {"bytes=" + zeros + "100-" + zeros + "199", ByteRange{100, 199}},
      {std::string(35000, 'x') + "bytes=1-2", ByteRange{1, 2}},
      {"bytes=" + digits, std::nullopt},
      {"bytes=18446744073709551615-", ByteRange{18446744073709551615ULL, std::nullopt}},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=0-18446744073709551616", std::nullopt},
      {"bytes=3-4x", std::nullopt},
      {"bytes=1-2,bytes=3-4", ByteRange{3, 4}},
      {"bytes=-", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=1--2", std::nullopt},
  };
  PrintCapture capture;
  for (const auto& [text, expected] : cases) {
    // Only the first 40 characters go into the message, since some texts are 35,000 long.
    EXPECT_EQ(DownloadHandler::_parseByteRange(text), expected) << text.substr(0, 40);
  }
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // A trailing NUL makes the lengths differ, so the texts are unequal even though their C-string
  // forms match.
  EXPECT_FALSE(constantTimeEquals(std::string("abc\0", 4), "abc"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace tvx::test
