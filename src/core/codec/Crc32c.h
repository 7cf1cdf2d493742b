// CRC-32C (Castagnoli, the iSCSI polynomial 0x1EDC6F41, reflected) of byte blocks: the checksum
// that travels with every uploaded chunk. ISA-L's hand-tuned routine when the build found it
// (libisal-dev), a portable slicing-by-8 table otherwise; both give the same values.
//
// Typical use:
//   std::uint32_t crc = 0;
//   for (const auto& block : blocks) crc = crc32c(block, crc);  // the same as crc32c(all bytes)
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tvx {

// The standard value of `bytes` (0xE3069283 for "123456789"), continuing from `previous`, the
// value of the bytes that came before them (0 for none).
std::uint32_t crc32c(std::string_view bytes, std::uint32_t previous = 0);

// The portable routine alone, for tests and the benchmark.
std::uint32_t crc32cPortable(std::string_view bytes, std::uint32_t previous = 0);

// "isa-l" or "portable": which routine crc32c uses.
const char* crc32cImplementation();

}  // namespace tvx
