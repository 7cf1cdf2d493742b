// The users' regular expressions that find a tunnel program's public URL in its output, written
// in the syntax of Python's re module (PCRE2 reads that syntax; std::regex does not). Compiled
// once per tunnel; each search is bounded by a match limit, so a pattern that backtracks without
// end fails its search instead of hanging the tunnel thread. Text that is not valid UTF-8 is
// searched as it is, without failing.
//
// Threads: a compiled pattern may be used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvx {

class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class UrlPattern {
 public:
  // Throws PatternError "Invalid url_pattern '{pattern}': {why} at offset {n}".
  explicit UrlPattern(const std::string& pattern);
  ~UrlPattern();
  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;

  // The first match in the text, or nullopt. Throws PatternError when the search exceeds its
  // limits.
  std::optional<std::string> search(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

// The public URL as the share link needs it: trailing "/" removed, and "http://" put in front of
// an address that has no scheme ("bore.pub:41234", as bore prints it).
std::string normaliseTunnelUrl(std::string match);

}  // namespace tvx
