/*
 * Checks the text codecs against fixed vectors and round trips: Base64 in two alphabets with
 * strict and lenient decoding, hex, BLAKE2b digests of a chosen length, UUID parsing and
 * formatting, random bytes and UUIDs, UTF-8 validation and repair, and JSON printed with spaces
 * after separators. Each TEST stands alone. The strict decoders report a refusal as an empty
 * optional. The lenient Base64 decoder, the UUID parser and blake2b throw std::invalid_argument
 * instead, and where a message is compared it must match exactly.
 */
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/codec/Base64.h"
#include "core/codec/Blake2b.h"
#include "core/codec/Hex.h"
#include "core/codec/Random.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Utf8.h"
#include "core/codec/Uuid.h"

namespace tvx {
namespace {

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------
TEST(Base64, Rfc4648Vectors) {
  // The RFC 4648 vectors cover each remainder of the length modulo three; the empty pair checks
  // that nothing encodes to nothing in every mode.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each pair is checked five ways: padded encode, strict decode, lenient decode, and encode and
  // decode without padding.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded) << plain;
    EXPECT_EQ(base64Decode(encoded), plain) << encoded;
    EXPECT_EQ(base64DecodeLenient(encoded), plain) << encoded;
    std::string unpadded(encoded);
    // find_last_not_of gives the index of the last data character, so erase drops only the
    // trailing padding: "Zg==" becomes "Zg". For the empty vector it returns npos, npos + 1 wraps
    // to 0, and erase(0) leaves the string empty.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    EXPECT_EQ(base64Encode(plain, Base64Alphabet::STANDARD, Base64Padding::UNPADDED), unpadded) << plain;
    EXPECT_EQ(base64Decode(unpadded, Base64Alphabet::STANDARD, Base64Padding::UNPADDED), plain) << unpadded;
  }
}

// The three bytes encode to the two characters where the alphabets differ, so each alphabet's text
// decodes only under its own alphabet and is refused under the other.
TEST(Base64, UrlSafeAlphabetUsesMinusAndUnderscore) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(bytes), "+/+/");
  EXPECT_EQ(base64Encode(bytes, Base64Alphabet::URL_SAFE), "-_-_");
  EXPECT_EQ(base64Decode("-_-_", Base64Alphabet::URL_SAFE), bytes);
  EXPECT_EQ(base64Decode("+/+/", Base64Alphabet::URL_SAFE), std::nullopt);
  EXPECT_EQ(base64Decode("-_-_"), std::nullopt);
  // Every byte value survives the round trip in both alphabets.
  std::string all;
  // All 256 byte values, NUL and the high bytes included, go through every alphabet and padding
  // pair, so a byte that any combination mishandles breaks the round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto alphabet : {Base64Alphabet::STANDARD, Base64Alphabet::URL_SAFE})
    for (auto padding : {Base64Padding::PADDED, Base64Padding::UNPADDED})
      EXPECT_EQ(base64Decode(base64Encode(all, alphabet, padding), alphabet, padding), all);
}

TEST(Base64, StrictDecodeRefusesAnythingButTheCanonicalText) {
  struct Case {
    const char* text;
    Base64Padding padding;
  };
  // Strict decoding accepts only the exact text the encoder would write for the chosen padding. In
  // "Zh==" the two characters carry 12 bits, of which only the top 8 form the byte; 'h' leaves
  // nonzero low bits where the 'g' of "Zg==" leaves zeros, so only "Zg==" is canonical.
  const Case refused[] = {
      {"Zg", Base64Padding::PADDED},              // padding missing
      {"Zg=", Base64Padding::PADDED},             // padding short
      {"Zg===", Base64Padding::PADDED},           // one "=" too many
      {"Z===", Base64Padding::PADDED},            // a lone data character
      {"====", Base64Padding::PADDED},            // padding only
      {"Zm9v=", Base64Padding::PADDED},           // length not a multiple of four
      {"Zg==Zm8=", Base64Padding::PADDED},        // data after padding
      {"Zh==", Base64Padding::PADDED},            // stray bits in the last character
      {"Zm9=", Base64Padding::PADDED},            // stray bits, two-byte group
      {"Zm 9v", Base64Padding::PADDED},           // blank inside
      {"Zm9v\n", Base64Padding::PADDED},          // line break
      {"Zg==", Base64Padding::UNPADDED},          // padding where none is allowed
      {"Z", Base64Padding::UNPADDED},             // a lone data character
      {"Zm9vY", Base64Padding::UNPADDED},         // one more than a multiple of four
      {"Zh", Base64Padding::UNPADDED},            // stray bits
      {"Zm9v\xc3\xa9", Base64Padding::UNPADDED},  // non-ASCII
  };
  for (const auto& c : refused)
    EXPECT_EQ(base64Decode(c.text, Base64Alphabet::STANDARD, c.padding), std::nullopt) << c.text;
}

// Lenient decoding drops characters outside the alphabet (CR, LF, '!', '*') and ignores surplus
// padding and stray low bits. It still throws on data after padding, on a count that leaves one
// lone character, and on missing padding.
TEST(Base64, LenientDecodeSkipsForeignCharactersButChecksPadding) {
  EXPECT_EQ(base64DecodeLenient("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(base64DecodeLenient("Z!m*9v"), "foo");
  EXPECT_EQ(base64DecodeLenient("Zg==="), "f");  // surplus padding is tolerated
  EXPECT_EQ(base64DecodeLenient("Zm9="), "fo");  // so are stray bits in the last character
  struct Case {
    const char* text;
    const char* message;
  };
  // Five data characters leave 5 mod 4 = 1, a single 6-bit character that cannot make a byte,
  // hence its own message; "Zg" and "Zm9" are complete groups whose padding is simply absent.
  const Case refused[] = {
      {"Zg==Zg==", "Invalid base64-encoded string: data after padding"},
      {"Zm9vY", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"Zg", "Incorrect padding"},
      {"Zm9", "Incorrect padding"},
  };
  for (const auto& c : refused) {
    // A decode that returns instead of throwing is recorded as a failure; one that throws must
    // carry exactly the listed message.
    try {
      base64DecodeLenient(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Hex, UUID, random bytes
// ---------------------------------------------------------------------------
TEST(Hex, EncodesAndDecodesEitherCase) {
  // The explicit length keeps the leading NUL, and the bytes put 0 and f in both nibble positions.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(hexEncode(bytes), "00017f80abff");
  EXPECT_EQ(hexEncode(bytes, HexCase::UPPER), "00017F80ABFF");
  EXPECT_EQ(hexDecode("00017f80abff"), bytes);
  // Decoding accepts upper and lower case mixed within one string.
  EXPECT_EQ(hexDecode("00017F80ABff"), bytes);
  EXPECT_EQ(hexDecode(""), "");
  // Refused: odd lengths ("0", "abc", " 01"), a non-hex digit, and a '+' sign that a number parser
  // might accept but a hex decoder must not.
  for (const char* bad : {"0", "abc", "0g", "+1", " 01"}) EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}

// Reference values from Python's hashlib.blake2b(data, digest_size=n).
TEST(Blake2b, DigestLengthIsPartOfTheParametersNotACut) {
  // BLAKE2b takes the requested length into its parameters, so each length gives an unrelated
  // digest rather than a prefix of the 64-byte one.
  EXPECT_EQ(blake2bHex("", 64),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // 16 bytes print as 32 hex characters, which is why the comparison below takes substr(0, 32).
  EXPECT_EQ(blake2bHex("abc", 16), "cf4ab791c62b8d2b2109c90275287816");
  // The first 16 bytes of the 64-byte digest are a different value.
  EXPECT_NE(blake2bHex("abc", 16), blake2bHex("abc", 64).substr(0, 32));
  EXPECT_EQ(blake2b("abc", 16).size(), 16U);
  // 64 bytes is the largest BLAKE2b digest, so 65 throws rather than being cut or padded.
  EXPECT_THROW(blake2b("abc", 65), std::invalid_argument);
}

TEST(Uuid, ParsesTheUsualFormsAndFormatsCanonically) {
  const std::string canonical = "12345678-9abc-def0-1234-56789abcdef0";
  // Hex without hyphens in upper case, braces, the urn:uuid: prefix and hyphens in unusual places
  // all parse to the same value, and formatting writes it back as lowercase 8-4-4-4-12.
  for (const std::string& text : {canonical, std::string("123456789ABCDEF0123456789ABCDEF0"), "{" + canonical + "}",
                                  "urn:uuid:" + canonical, std::string("1234-5678-9abcdef0-12345678-9abcdef0")})
    EXPECT_EQ(formatUuid(parseUuid(text)), canonical) << text;
  // Refused: empty text, 31 and 33 hex digits once the hyphens are set aside, non-hex letters, and
  // the prefix with its words swapped; each refusal carries the same message.
  for (const std::string& text :
       {std::string(""), canonical.substr(1), canonical + "0", std::string(32, 'g'), "uuid:urn:" + canonical}) {
    try {
      parseUuid(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "badly formed hexadecimal UUID string");
    }
  }
}

TEST(Uuid, RandomOnesAreVersion4AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = randomUuid();
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, the version, and
    // index 19 is the first of the fourth group, whose top bits give the variant; so it must be 8,
    // 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  // A set of 64 means no two of the 64 draws repeated.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // A zero-length request yields an empty string.
  EXPECT_EQ(randomBytes(0), "");
  // A 4 KiB buffer left zero anywhere would show as a run of zero bytes far beyond chance.
  const std::string bytes = randomBytes(4096);
  ASSERT_EQ(bytes.size(), 4096u);
  std::size_t longestZeroRun = 0;
  std::size_t run = 0;
  for (char c : bytes) {
    run = c == 0 ? run + 1 : 0;
    longestZeroRun = std::max(longestZeroRun, run);
  }
  // Eight zero bytes in a row have chance 256^-8 at each of about 4096 positions, far too small to
  // occur, so a run of 8 means part of the buffer was never written.
  EXPECT_LT(longestZeroRun, 8u);
  // Two 16-byte draws match only by chance 2^-128.
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------
TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Valid cases take the lowest and highest code point of each sequence length, the edges of the
  // surrogate range and U+10FFFF. Invalid ones cover overlongs, surrogates, leads above F4,
  // truncation and surplus continuation bytes.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two bytes, lowest", "\xc2\x80", true},
      {"two bytes, highest", "\xdf\xbf", true},
      {"three bytes, lowest", "\xe0\xa0\x80", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"first after surrogates", "\xee\x80\x80", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"four bytes, lowest", "\xf0\x90\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"mixed text", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong NUL (C0)", "\xc0\x80", false},
      {"overlong (C1)", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"lead F8 (five bytes)", "\xf8\x88\x80\x80\x80", false},
      {"lead FF", "\xff", false},
      {"cut short at the end", "ok\xe2\x82", false},
      {"cut short before ASCII",
       "\xe2\x82"
       "a",
       false},
      {"continuation missing in four",
       "\xf0\x9f\x98"
       "a",
       false},
      {"extra continuation", "\xc3\xbc\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
    // Read leniently, every input becomes text, and text stays as it is.
    const std::string lenient = toValidUtf8(c.bytes);
    EXPECT_TRUE(isValidUtf8(lenient)) << c.name;
    // Valid input comes back byte for byte; for invalid input only the validity of the result is
    // checked here, and the exact replacement is checked in the next test.
    if (c.valid) {
      EXPECT_EQ(lenient, c.bytes) << c.name;
    }
  }
}

TEST(Utf8, LenientReadingReplacesEachMaximalBadPieceOnce) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  // A lead and its continuation, cut short by ASCII, form one maximal piece and become one
  // replacement; the ASCII byte is kept.
  EXPECT_EQ(toValidUtf8("\xe2\x82"
                        "a"),
            R + "a");
  EXPECT_EQ(toValidUtf8("ok\xe2\x82"), "ok" + R);
  EXPECT_EQ(toValidUtf8("\xf0\x9f\x98"
                        "a"),
            R + "a");
  // C0 can never start a valid sequence, so C0 and its 80 are two separate bad pieces, each
  // replaced.
  EXPECT_EQ(toValidUtf8("\xc0\x80"), R + R);
  // ED may only be followed by 80..9F, so A0 ends the piece at ED alone; A0 and 80 are then stray
  // continuations, which makes three replacements.
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), R + R + R);
  // E9 promises two continuation bytes but meets a space, so only E9 is replaced and the later
  // well-formed C3 A9 survives.
  EXPECT_EQ(toValidUtf8("caf\xe9 \xc3\xa9"), "caf" + R + " \xc3\xa9");
}

// ---------------------------------------------------------------------------
// Spaced JSON
// ---------------------------------------------------------------------------
TEST(SpacedJson, OneSpaceAfterColonAndCommaAndAsciiOnly) {
  // ordered_json keeps keys in insertion order, so the expected text lists them as they were set.
  nlohmann::ordered_json value;
  value["type"] = "offer";
  value["list"] = {1, nullptr, true, 2.5};
  value["nested"] = {{"name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"empty", nlohmann::ordered_json::object()}};
  EXPECT_EQ(
      spacedJson(value),
      R"({"type": "offer", "list": [1, null, true, 2.5], "nested": {"name": "caf\u00e9 \ud83d\ude00", "empty": {}}})");
  // Scalars and empty containers have no separators, so nothing is spaced.
  EXPECT_EQ(spacedJson(nlohmann::json("Heartbeat")), R"("Heartbeat")");
  EXPECT_EQ(spacedJson(nlohmann::json::array()), "[]");
}

}  // namespace
}  // namespace tvx
