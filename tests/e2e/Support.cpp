/*
 * Helpers for the end-to-end tests: the tvx path from the build's TVX_BINARY definition, line
 * splitting, and a check that lines appear in a given order.
 */
#include "Support.h"

#include <algorithm>
#include <sstream>

namespace tvx::e2e {

std::string tvxBinary() { return TVX_BINARY; }

bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& want : expected) {
    at = std::find(at, lines.end(), want);
    if (at == lines.end()) return false;
    // Each search starts just past the previous match, so a repeated expected line needs a second,
    // later occurrence.
    ++at;
  }
  return true;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tvx::e2e
