// CRC-32C: the standard check values, the ISA-L and portable routines agreeing on unaligned
// starts, odd lengths and long buffers, and continuation across blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/codec/Crc32c.h"

namespace tvx {
namespace {

struct CrcCase {
  const char* name;
  std::string input;
  std::uint32_t expected;
};

TEST(Crc32c, KnownValues) {
  // The check value of the algorithm catalogue and the iSCSI test vectors (RFC 3720, B.4).
  const CrcCase cases[] = {
      {"empty", "", 0x00000000U},
      {"check value", "123456789", 0xE3069283U},
      {"32 zero bytes", std::string(32, '\0'), 0x8A9136AAU},
      {"32 0xFF bytes", std::string(32, '\xFF'), 0x62A8AB43U},
      {"ascending 0..31",
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
         return s;
       }(),
       0x46DD794EU},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.input), c.expected) << c.name << " (" << crc32cImplementation() << ")";
    EXPECT_EQ(crc32cPortable(c.input), c.expected) << c.name << " (portable)";
  }
}

TEST(Crc32c, BothRoutinesAgreeOnUnalignedAndLongBuffers) {
  std::mt19937 random(7);
  std::string data(3 * 1024 * 1024 + 13, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  for (const std::size_t offset : {0U, 1U, 3U, 7U}) {
    for (const std::size_t length : {0U, 1U, 7U, 8U, 9U, 63U, 4097U, 1024U * 1024U + 5U, 3U * 1024U * 1024U}) {
      const std::string_view piece(data.data() + offset, length);
      EXPECT_EQ(crc32c(piece), crc32cPortable(piece)) << "offset " << offset << ", length " << length;
    }
  }
}

TEST(Crc32c, ContinuesAcrossBlocks) {
  const std::string all = "The quick brown fox jumps over the lazy dog, twice over for good measure.";
  for (std::size_t cut = 0; cut <= all.size(); cut += 5) {
    const std::string_view a(all.data(), cut);
    const std::string_view b(all.data() + cut, all.size() - cut);
    EXPECT_EQ(crc32c(b, crc32c(a)), crc32c(all)) << cut;
    EXPECT_EQ(crc32cPortable(b, crc32cPortable(a)), crc32c(all)) << cut;
  }
}

}  // namespace
}  // namespace tvx
