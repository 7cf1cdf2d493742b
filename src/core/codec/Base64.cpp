/*
 * Encodes bytes as base64 and decodes it back with two decoders: a strict one that accepts only
 * canonical text in a chosen alphabet and padding, and a lenient one that skips foreign
 * characters. Encoding packs each three bytes into a 24-bit group and writes four 6-bit digits.
 * Both decoders run a shift accumulator that gains 6 bits per character and gives out a byte
 * whenever it holds 8. The decode tables are built at compile time from the two digit strings.
 */
#include "core/codec/Base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace tvx {

namespace {

constexpr std::string_view STANDARD_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view digitsOf(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::URL_SAFE ? URL_SAFE_DIGITS : STANDARD_DIGITS;
}

// Character -> value, -1 outside the alphabet.
using DecodeTable = std::array<std::int8_t, 256>;

// Every entry starts at -1, so any character outside the digits, "=" included, is rejected by
// base64Decode or skipped by base64DecodeLenient.
constexpr DecodeTable makeTable(std::string_view digits) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < digits.size(); ++i)
    table[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable STANDARD_TABLE = makeTable(STANDARD_DIGITS);
constexpr DecodeTable URL_SAFE_TABLE = makeTable(URL_SAFE_DIGITS);

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view digits = digitsOf(alphabet);
  std::string out;
  // Reserves the padded length; unpadded output ends up to two characters shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += digits[group >> 18 & 0x3F];
    out += digits[group >> 12 & 0x3F];
    out += digits[group >> 6 & 0x3F];
    out += digits[group & 0x3F];
  }
  // One leftover byte carries 8 bits and needs two digits; two leftover bytes need three. For
  // example, "M" (0x4D) gives "TQ", and "TQ==" when padded.
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += digits[group >> 18 & 0x3F];
  out += digits[group >> 12 & 0x3F];
  if (rest == 2) out += digits[group >> 6 & 0x3F];
  if (padding == Base64Padding::PADDED) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::URL_SAFE ? URL_SAFE_TABLE : STANDARD_TABLE;
  if (padding == Base64Padding::PADDED) {
    // The length is checked before "=" is stripped, so padded text must be whole groups of four.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single character in the last group holds only 6 bits and cannot make a byte. With UNPADDED,
  // any "=" fails the table lookup below.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Between characters, bits stays at 0, 2, 4 or 6, so at most 12 bits are ever pending. The
    // 24-bit mask only keeps the shift from growing without bound.
    accumulator = (accumulator << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Takes the 8 bits just above the bits still pending.
      out += static_cast<char>(accumulator >> bits & 0xFF);
    }
  }
  // The last character's unused low bits must be zero, so that each text has one encoding.
  if (bits > 0 && (accumulator & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Counts data characters and "=" separately, wherever the "=" appear. Any data character after an
// "=" throws. Unlike base64Decode, this decoder does not check the leftover low bits.
std::string base64DecodeLenient(std::string_view text) {
  std::string out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = STANDARD_TABLE[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    if (padding > 0) throw std::invalid_argument("Invalid base64-encoded string: data after padding");
    ++symbols;
    accumulator = (accumulator << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(accumulator >> bits & 0xFF));
    }
  }
  // Example: "QQ" has 2 data characters, so remainder 2 needs 2 "=". "QQ" alone throws "Incorrect
  // padding", while "QQ==" decodes to "A". More "=" than needed is accepted.
  const std::size_t remainder = symbols % 4;
  if (remainder == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" + std::to_string(symbols) +
                                ") cannot be 1 more than a multiple of 4");
  }
  if (remainder != 0 && padding < 4 - remainder) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace tvx
