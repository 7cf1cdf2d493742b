#include "core/UserAgent.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tvx {

namespace {

// Long enough for "python-requests" or "SamsungBrowser"; a longer name is more likely noise.
constexpr std::size_t MAX_NAME = 24;
constexpr std::size_t MAX_VERSION = 16;

struct Product {
  std::string_view name;
  std::string_view version;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '+';
}

bool isVersionChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The "Name/Version" tokens outside the parenthesised comments; a token with any other character
// is dropped whole rather than cleaned, so that a hostile text cannot pass a cleaned-up remnant.
std::vector<Product> products(std::string_view text) {
  std::vector<Product> found;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      depth = std::max(depth - 1, 0);
      ++i;
    } else if (c == ' ' || c == '\t' || depth > 0) {
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '(') ++end;
      const std::string_view token = text.substr(i, end - i);
      i = end;
      const auto slash = token.find('/');
      const std::string_view name = token.substr(0, slash);
      const std::string_view version = slash == std::string_view::npos ? std::string_view{} : token.substr(slash + 1);
      const bool startsWithLetter =
          !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
      if (!startsWithLetter || name.size() > MAX_NAME || !std::all_of(name.begin(), name.end(), isNameChar)) continue;
      if (version.size() > MAX_VERSION * 4 || !std::all_of(version.begin(), version.end(), isNameChar)) continue;
      found.push_back({name, version});
    }
  }
  return found;
}

// The leading dotted numbers of a version, at most `parts` of them: "131.0.6778.85" gives "131".
std::string versionPart(std::string_view version, int parts) {
  std::string out;
  int seen = 0;
  for (std::size_t i = 0; i < version.size() && out.size() < MAX_VERSION; ++i) {
    const char c = version[i];
    if (!isVersionChar(c)) break;
    if (c == '.') {
      if (++seen == parts || out.empty() || out.back() == '.') break;
    }
    out += c;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string named(std::string_view name, std::string_view version, int parts) {
  const std::string number = versionPart(version, parts);
  return number.empty() ? std::string(name) : std::string(name) + " " + number;
}

const Product* find(const std::vector<Product>& all, std::initializer_list<std::string_view> names) {
  for (const auto& product : all) {
    if (std::find(names.begin(), names.end(), product.name) != names.end()) return &product;
  }
  return nullptr;
}

}  // namespace

std::string browserName(std::string_view userAgent) {
  const std::vector<Product> all = products(userAgent);
  if (all.empty()) return "unknown";

  // Browsers that build on another one name it too (Edge and Opera say "Chrome" and "Safari",
  // Chrome says "Safari"), so the most specific name is looked for first.
  struct Family {
    std::string_view shown;
    std::initializer_list<std::string_view> tokens;
  };
  static const std::array<Family, 6> FAMILIES{{
      {"Edge", {"Edg", "EdgA", "EdgiOS", "Edge"}},
      {"Opera", {"OPR", "OPiOS", "OPT"}},
      {"Samsung Internet", {"SamsungBrowser"}},
      {"Firefox", {"Firefox", "FxiOS"}},
      {"Chrome", {"Chrome", "CriOS", "HeadlessChrome", "Chromium"}},
      {"Safari", {"Safari"}},
  }};
  for (const auto& family : FAMILIES) {
    const Product* product = find(all, family.tokens);
    if (!product) continue;
    // Safari's own number is its WebKit build; the release is in "Version/".
    if (family.shown == "Safari") product = find(all, {"Version"}) ? find(all, {"Version"}) : product;
    if (family.shown == "Safari" && product->name == "Safari") return "Safari";
    return named(family.shown, product->version, 1);
  }
  // Command-line clients and libraries: the first product, with major and minor version.
  return named(all.front().name, all.front().version, 2);
}

}  // namespace tvx
