// Frame reader, message encoding, challenge answers and the XOR routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BuildSettings.h"
#include "fakes/Fakes.h"
#include "support/Environment.h"
#include "tunnel/Authenticator.h"
#include "tunnel/Frame.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {
namespace {

// The frame's NUL sits at index frameLength, so this walks the limit: a NUL at index 256
// (MAX_FRAME_LENGTH) still closes a frame, and a NUL at 257 makes next() throw FrameTooLarge,
// which carries that index and names it in its message.
TEST(FrameBuffer, NulIndexLimit) {
  struct Case {
    std::size_t frameLength;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{255, true}, Case{256, true}, Case{257, false}, Case{300, false}}) {
    SCOPED_TRACE(c.frameLength);
    FrameBuffer buffer;
    buffer.append(std::string(c.frameLength, 'x') + '\0');
    if (c.accepted) {
      EXPECT_EQ(buffer.next(), std::string(c.frameLength, 'x'));
    } else {
      try {
        buffer.next();
        ADD_FAILURE() << "frame accepted";
      } catch (const FrameTooLarge& e) {
        EXPECT_EQ(e.index, c.frameLength);
        EXPECT_EQ(std::string(e.what()), "Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(c.frameLength));
      }
    }
  }
}

TEST(FrameBuffer, SeveralFramesPerReadAndSplitFrames) {
  FrameBuffer buffer;
  // The length 31 is given because the literal holds NULs that would end a C string early: 12
  // bytes of the first frame, its NUL, 11 bytes of the heartbeat, its NUL and 6 bytes of a frame
  // still to come.
  buffer.append(std::string("{\"Hello\": 1}\0\"Heartbeat\"\0{\"Conn", 31));
  EXPECT_EQ(buffer.next(), "{\"Hello\": 1}");
  EXPECT_EQ(buffer.next(), "\"Heartbeat\"");
  EXPECT_EQ(buffer.next(), std::nullopt);  // the third frame is incomplete
  // The split frame is kept across appends and is only released once its NUL arrives.
  buffer.append("ection\": \"x\"}");
  EXPECT_EQ(buffer.next(), std::nullopt);
  buffer.append(std::string("\0tail", 5));
  EXPECT_EQ(buffer.next(), "{\"Connection\": \"x\"}");
  // take() hands over whatever follows the last NUL without treating it as a frame.
  EXPECT_EQ(buffer.take(), "tail");  // bytes behind the last frame stay for the next reader
}

TEST(FrameBuffer, EndlessInputWithoutNulIsRefusedOnceTooLong) {
  FrameBuffer buffer;
  buffer.append(std::string(MAX_FRAME_LENGTH, 'x'));
  EXPECT_FALSE(buffer.ready());
  EXPECT_EQ(buffer.next(), std::nullopt);  // 256 bytes may still end with a NUL at 256
  buffer.append("x");
  // ready() stays false while 256 bytes could still become a frame, and turns true once the 257th
  // byte rules that out, so next() then throws instead of waiting.
  EXPECT_TRUE(buffer.ready());
  EXPECT_THROW(buffer.next(), FrameTooLarge);
}

// After a refusal the reader skips up to the refused frame's NUL, so the next frame comes out
// whole and nothing follows it.
TEST(FrameBuffer, TheFrameAfterARefusedOneIsRead) {
  // NUL already there, or arriving only after more reads: either way the next frame survives.
  for (const bool nulLate : {false, true}) {
    SCOPED_TRACE(nulLate);
    FrameBuffer buffer;
    if (nulLate) {
      buffer.append(std::string(400, 'x'));
      EXPECT_THROW(buffer.next(), FrameTooLarge);
      buffer.append(std::string(3000, 'y'));
      // While skipping, incoming bytes are dropped as they arrive, so an endless refused frame
      // cannot grow the buffer.
      EXPECT_EQ(buffer.size(), 0u);  // the rest of the refused frame is not kept
      // These 16 bytes are the last two of the refused frame, its NUL, the 12-byte message and
      // that message's NUL.
      buffer.append(std::string("yy\0{\"Hello\": 2}\0", 16));
    } else {
      buffer.append(std::string(300, 'x') + std::string("\0{\"Hello\": 2}\0", 14));
      EXPECT_THROW(buffer.next(), FrameTooLarge);
    }
    EXPECT_EQ(buffer.next(), "{\"Hello\": 2}");
    EXPECT_EQ(buffer.next(), std::nullopt);
  }
}

TEST(Messages, EncodingAndRecognition) {
  // The encoding puts a space after the colon, and the heartbeat goes out as a bare JSON string
  // rather than an object.
  EXPECT_EQ(encodeMessage(nlohmann::json{{"Hello", 0}}), "{\"Hello\": 0}");
  EXPECT_EQ(encodeMessage(nlohmann::json{{"Accept", "id"}}), "{\"Accept\": \"id\"}");
  EXPECT_EQ(encodeMessage(nlohmann::json("Heartbeat")), "\"Heartbeat\"");
  EXPECT_TRUE(isHeartbeat(decodeMessage("\"Heartbeat\"")));
  // A bare "Heartbeat" string and an object with that key both count as a heartbeat.
  EXPECT_TRUE(isHeartbeat(decodeMessage("{\"Heartbeat\": null}")));
  EXPECT_FALSE(isHeartbeat(decodeMessage("{\"Hello\": 1}")));
  EXPECT_EQ(*messageValue(decodeMessage("{\"Hello\": 12345}"), "Hello"), 12345);
  // messageValue returns a null pointer rather than throwing when the message is an array.
  EXPECT_EQ(messageValue(decodeMessage("[1]"), "Hello"), nullptr);
  // Invalid JSON, a cut-off object, empty input and bytes that are not UTF-8 all surface as
  // FrameDecodeError.
  for (const char* bad : {"not json", "{\"Hello\": ", "", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeMessage(bad), FrameDecodeError);
  }
}

TEST(Authenticator, AnswersAreHmacOfTheUuidBytesKeyedWithTheSecretDigest) {
  // Reference values computed independently (Python hmac/hashlib/uuid).
  struct Case {
    const char* secret;
    const char* challenge;
    const char* answer;
  };
  // The first three cases spell one UUID three ways: hyphenated, braced upper case without
  // hyphens, and with a urn:uuid: prefix. All three share one answer, so the answer follows the
  // UUID's value and not its text.
  for (const Case c : {
           Case{"hunter2", "2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6b",
                "9ba00705c26c8401570a2f66d67a0586a10242f2d6fc0fbf2175014f90ee17bd"},
           Case{"hunter2", "{2F1E4C6A8B3D4E5F9A7B1C2D3E4F5A6B}",
                "9ba00705c26c8401570a2f66d67a0586a10242f2d6fc0fbf2175014f90ee17bd"},
           Case{"hunter2", "urn:uuid:2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6b",
                "9ba00705c26c8401570a2f66d67a0586a10242f2d6fc0fbf2175014f90ee17bd"},
           Case{"", "00000000-0000-0000-0000-000000000000",
                "d12735575423a0e7f53a6191fd5ffe258d92297e771ff55f4ba8e4672bf05aba"},
       }) {
    SCOPED_TRACE(c.challenge);
    Authenticator authenticator(c.secret);
    EXPECT_EQ(authenticator.answer(c.challenge), c.answer);
    EXPECT_EQ(authenticator.answer(c.challenge), c.answer);  // the keyed state is reused, not consumed
    EXPECT_TRUE(authenticator.validate(c.challenge, c.answer));
  }
  Authenticator authenticator("hunter2");
  // A 64-digit answer with the wrong value is refused, and so is a correct but cut-short prefix.
  EXPECT_FALSE(authenticator.validate("2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6b", std::string(64, '0')));
  EXPECT_FALSE(authenticator.validate("2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6b", "9ba0"));
  // Empty text, a non-UUID, a UUID one hex digit short and one with a non-hex digit are all
  // rejected with std::invalid_argument.
  for (const char* bad :
       {"", "not-a-uuid", "2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6", "2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6g"})
    EXPECT_THROW(authenticator.answer(bad), std::invalid_argument) << bad;
  // Two random UUIDs differ, and each one parses back through parseUuid.
  EXPECT_NE(randomUuid(), randomUuid());
  EXPECT_NO_THROW(parseUuid(randomUuid()));
}

TEST(DecryptXOR, RoundTripsAsciiAndUnscramblesTheBuiltInSecret) {
  EXPECT_EQ(decryptXOR("", "key"), "");
  for (const std::string& text : std::vector<std::string>{"s", "secret", std::string(120, 'z'), "mixed Case 123 !?"}) {
    SCOPED_TRACE(text);
    const std::string scrambled = decryptXOR(text, "k3y-of-fifty-printable-ascii-characters-0123456789");
    // Every byte of the key is printable ASCII and so never zero, and XOR with a nonzero byte
    // changes a byte, so every scrambled text differs from its input.
    EXPECT_NE(scrambled, text);
    EXPECT_EQ(decryptXOR(scrambled, "k3y-of-fifty-printable-ascii-characters-0123456789"), text);
  }
  EXPECT_EQ(decryptXOR("ab", "ab"), std::string(2, '\0'));
  // Worked bytes: 0x03 XOR 'a' (0x61) gives 0x62, which is 'b', and 0x01 XOR 'b' (0x62) gives
  // 0x63, which is 'c'.
  EXPECT_EQ(decryptXOR(std::string("\x03\x01", 2), "ab"), "bc");
  // Stored as base64 of the scrambled bytes: "s3cr3t" XOR "key" repeated.
  const std::string scrambled = decryptXOR("s3cr3t", "key");
  std::string base64;
  {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The scrambled text is six bytes, a multiple of three, so each group of three bytes fills
    // exactly four base64 digits and no padding is needed.
    for (std::size_t i = 0; i < scrambled.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(scrambled[i]) << 16) |
                         (static_cast<unsigned char>(scrambled[i + 1]) << 8) |
                         static_cast<unsigned char>(scrambled[i + 2]);
      base64 += table[(v >> 18) & 63];
      base64 += table[(v >> 12) & 63];
      base64 += table[(v >> 6) & 63];
      base64 += table[v & 63];
    }
  }
  // The environment supplies the base64 text and the key, and builtinTunnelSecret has to decode
  // and unscramble them back to the plain text.
  test::ScopedEnv env({{"TVX_BUILTIN_TUNNEL_SECRET", base64}, {"TVX_TUNNEL_SECRET_KEY", std::string("key")}});
  EXPECT_EQ(builtinTunnelSecret(), "s3cr3t");
  test::ScopedEnv none({{"TVX_BUILTIN_TUNNEL_SECRET", std::nullopt}});
  // With the variable removed, the result is checked only for a build whose BUILTIN_TUNNEL_SECRET
  // is empty, where the result must be empty too.
  if (std::string(build::BUILTIN_TUNNEL_SECRET).empty()) {
    EXPECT_EQ(builtinTunnelSecret(), "");
  }
}

}  // namespace
}  // namespace tvx
