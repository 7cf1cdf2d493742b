/*
 * Computes CRC-32C with ISA-L's crc32_iscsi or a portable slicing-by-8 routine, chosen at build
 * time by TVX_HAVE_ISAL. Both public paths invert `previous` on entry and the register on exit.
 * That is why feeding blocks one after another gives the same value as one call over all the
 * bytes.
 */
#include "core/codec/Crc32c.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>

#if TVX_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace tvx {
namespace {

constexpr std::uint32_t POLYNOMIAL = 0x82F63B78U;  // 0x1EDC6F41 reflected

// TABLES[k][b]: the CRC of byte b followed by k zero bytes, so that eight bytes are folded in
// with eight look-ups instead of eight dependent steps.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// The first loop builds the plain bytewise table. Each further table advances the previous entry
// by one more zero byte.
constexpr Tables makeTables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ POLYNOMIAL : crc >> 1;
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFU];
    }
  }
  return tables;
}

constexpr Tables TABLES = makeTables();

// Works on the raw register; the callers do the inversions.
std::uint32_t portableRaw(const unsigned char* data, std::size_t size, std::uint32_t crc) {
  while (size >= 8) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, data, 4);  // unaligned-safe; the tables assume little-endian words
    std::memcpy(&high, data + 4, 4);
    // The register is folded into the first four bytes, as bytewise processing would do byte by
    // byte. The first byte has seven bytes after it, so it uses TABLES[7].
    low ^= crc;
    crc = TABLES[7][low & 0xFFU] ^ TABLES[6][(low >> 8) & 0xFFU] ^ TABLES[5][(low >> 16) & 0xFFU] ^
          TABLES[4][low >> 24] ^ TABLES[3][high & 0xFFU] ^ TABLES[2][(high >> 8) & 0xFFU] ^
          TABLES[1][(high >> 16) & 0xFFU] ^ TABLES[0][high >> 24];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ TABLES[0][(crc ^ *data++) & 0xFFU];
  return crc;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the slicing tables read little-endian words");

}  // namespace

std::uint32_t crc32cPortable(std::string_view bytes, std::uint32_t previous) {
  return ~portableRaw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~previous);
}

std::uint32_t crc32c(std::string_view bytes, std::uint32_t previous) {
#if TVX_HAVE_ISAL
  // ISA-L takes an int length: larger blocks go through in pieces.
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  std::size_t left = bytes.size();
  std::uint32_t crc = ~previous;
  // 2^30 fits in an int. For example, a 3 GiB block goes to ISA-L as three pieces.
  constexpr std::size_t PIECE = std::size_t{1} << 30;
  while (left > 0) {
    const std::size_t piece = left < PIECE ? left : PIECE;
    crc = crc32_iscsi(data, static_cast<int>(piece), crc);
    data += piece;
    left -= piece;
  }
  return ~crc;
#else
  return crc32cPortable(bytes, previous);
#endif
}

const char* crc32cImplementation() {
#if TVX_HAVE_ISAL
  return "isa-l";
#else
  return "portable";
#endif
}

}  // namespace tvx
