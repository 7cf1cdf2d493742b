#include "app/QrCode.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tvx {
namespace {

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrModules encodeQrCode(std::string_view text) {
  // QRcode_encodeData takes a length, so text with NUL bytes is encoded as it is.
  const std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) throw std::runtime_error("The link does not fit in a QR code");
  QrModules modules;
  modules.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  modules.dark.resize(count);
  // Bit 0 of each byte is the module's colour; the other bits say what kind of module it is.
  for (std::size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1U) != 0;
  return modules;
}

std::vector<std::string> renderQrHalfBlocks(const QrModules& modules) {
  const int side = modules.width + 2 * QR_QUIET_ZONE;
  const auto light = [&](int x, int y) {
    if (y >= side) return false;  // below the picture
    const int mx = x - QR_QUIET_ZONE;
    const int my = y - QR_QUIET_ZONE;
    const bool inSymbol = mx >= 0 && my >= 0 && mx < modules.width && my < modules.width;
    return !inSymbol || !modules.isDark(mx, my);
  };
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(side + 1) / 2);
  for (int y = 0; y < side; y += 2) {
    std::string line;
    line.reserve(static_cast<std::size_t>(side) * 3);
    for (int x = 0; x < side; ++x) {
      const bool upper = light(x, y);
      const bool lower = light(x, y + 1);
      line += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tvx
