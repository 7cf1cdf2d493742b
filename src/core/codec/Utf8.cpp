#include "core/codec/Utf8.h"

#include <cstddef>

namespace tvx {

namespace {

// The length of the well-formed sequence at `i`, or 0 with `bad` set to how many bytes form the
// maximal ill-formed prefix there (at least 1).
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(text[i]);
  bad = 1;
  if (lead < 0x80) return 1;
  // The lead byte fixes the length and the range of the second byte; that range is what
  // excludes overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[i + k]);
    const bool fits = k == 1 ? byte >= low && byte <= high : (byte & 0xC0) == 0x80;
    if (!fits) {
      bad = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequenceAt(bytes, i, bad);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequenceAt(text, i, bad);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string printable(std::string_view text) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  const std::string valid = toValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7F) {
      out += REPLACEMENT;
    } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += REPLACEMENT;  // C1 controls U+0080..U+009F (CSI among them)
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace tvx
