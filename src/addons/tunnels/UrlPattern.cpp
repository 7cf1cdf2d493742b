#include "addons/tunnels/UrlPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstdint>
#include <new>

#include "core/FreeWith.h"

namespace tvx {
namespace {

// Enough for any sensible URL pattern on a line of output; a pattern that needs more is
// backtracking without end.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 10'000;
constexpr std::uint32_t HEAP_LIMIT_KIB = 16 * 1024;

std::string errorText(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct UrlPattern::Compiled {
  CPtr<pcre2_code, pcre2_code_free> code;
  CPtr<pcre2_match_context, pcre2_match_context_free> context;
  CPtr<pcre2_match_data, pcre2_match_data_free> data;
};

UrlPattern::UrlPattern(const std::string& pattern) : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP: \d, \w and \s mean what they mean in Python's str patterns. MATCH_INVALID_UTF: a
  // program's bytes never make the search fail.
  compiled_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
  if (!compiled_->code)
    throw PatternError("Invalid url_pattern '" + pattern + "': " + errorText(error) + " at offset " +
                       std::to_string(offset));
  compiled_->context.reset(pcre2_match_context_create(nullptr));
  compiled_->data.reset(pcre2_match_data_create_from_pattern(compiled_->code.get(), nullptr));
  if (!compiled_->context || !compiled_->data) throw std::bad_alloc();
  pcre2_set_match_limit(compiled_->context.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(compiled_->context.get(), DEPTH_LIMIT);
  pcre2_set_heap_limit(compiled_->context.get(), HEAP_LIMIT_KIB);
}

UrlPattern::~UrlPattern() = default;
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;

std::optional<std::string> UrlPattern::search(std::string_view text) const {
  const int rc = pcre2_match(compiled_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             compiled_->data.get(), compiled_->context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw PatternError("Searching with url_pattern '" + pattern_ + "' failed: " + errorText(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(compiled_->data.get());
  // \K in a lookbehind can put the start after the end; such a match is empty.
  if (ovector[1] < ovector[0]) return std::string();
  return std::string(text.substr(ovector[0], ovector[1] - ovector[0]));
}

std::string normaliseTunnelUrl(std::string match) {
  while (!match.empty() && match.back() == '/') match.pop_back();
  const auto scheme = match.find("://");
  const bool hasScheme =
      scheme != std::string::npos && scheme > 0 && std::isalpha(static_cast<unsigned char>(match[0])) &&
      match.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == scheme;
  if (!hasScheme && !match.empty()) match.insert(0, "http://");
  return match;
}

}  // namespace tvx
