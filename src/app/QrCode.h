// The share link as a QR code for the terminal: libqrencode's module matrix, drawn two module
// rows per text line with half blocks. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// Rows of a QR symbol without its quiet zone; true is a dark module.
struct QrModules {
  int width = 0;           // modules per side
  std::vector<bool> dark;  // row by row, width * width

  bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// The smallest symbol that holds `text` as bytes, error correction level M (a phone still reads
// it from a slightly blurred screen). Throws std::runtime_error when it does not fit.
QrModules encodeQrCode(std::string_view text);

// Modules of the light frame around the symbol that scanners need.
inline constexpr int QR_QUIET_ZONE = 4;

// The symbol with its quiet zone, one line per two module rows. The light modules are drawn
// ("█" both, "▀" upper, "▄" lower) and the dark ones left blank, so the terminal's usual light
// text on a dark background gives dark modules on light ground; the last line's lower half,
// below the quiet zone, counts as blank.
std::vector<std::string> renderQrHalfBlocks(const QrModules& modules);

}  // namespace tvx
