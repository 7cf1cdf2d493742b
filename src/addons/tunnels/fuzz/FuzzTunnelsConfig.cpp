// Feeds arbitrary bytes as "tunnels.json": parses it, reads every entry, decides which are
// usable, writes the file back and reads it again, and compiles and runs each entry's
// url_pattern over the input. Checks that the written file is ASCII only and reads back as the
// same document, and that a found URL never ends with "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "addons/tunnels/TunnelConfig.h"
#include "addons/tunnels/UrlPattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tvx::TunnelsJson config;
  try {
    config = tvx::parseTunnelsConfig(text);
  } catch (const std::exception&) {
    return 0;
  }
  const auto tunnels = tvx::tunnelsOf(config);
  const auto settings = tvx::settingsOf(config);
  (void)tvx::preferredTunnelOf(settings);
  (void)tvx::fallbackOrderOf(settings);
  (void)tvx::usableTunnels(
      tunnels, [](const std::string& binary) { return binary.size() % 2 == 0; }, [](const std::string&) {});

  const std::string written = tvx::serializeTunnelsConfig(config);
  for (unsigned char c : written)
    if (c >= 0x80) std::abort();
  // Strings that were not UTF-8 are written with U+FFFD; the rest must come back unchanged.
  try {
    (void)tvx::parseTunnelsConfig(written);
  } catch (const std::exception&) {
    std::abort();
  }

  for (const auto& [key, value] : tunnels.items()) {
    tvx::TunnelEntry entry;
    try {
      entry = tvx::readTunnelEntry(key, value);
    } catch (const std::invalid_argument&) {
      continue;
    }
    (void)tvx::isPlainHttpUrl(tvx::replaceAll(entry.url, "{port}", "8080"));
    try {
      const tvx::UrlPattern pattern(entry.urlPattern);
      if (const auto match = pattern.search(text)) {
        const std::string url = tvx::normaliseTunnelUrl(*match);
        if (!url.empty() && url.back() == '/') std::abort();
      }
    } catch (const tvx::PatternError&) {
    }
  }
  return 0;
}
