/*
 * Makes temporary folders and writes, reads and lists files for tests; TempDir creates a unique
 * folder, writes into it, and removes everything when destroyed.
 */
#include "support/Files.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace tvx::test {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so pattern then holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::file(const std::string& name, const std::string& content) const {
  const auto path = path_ / name;
  writeFile(path, content);
  return path;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> entryNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937 generator(seed);
  // The low eight bits of each mt19937 output; mt19937 is fully specified, so a size and seed give
  // the same bytes everywhere.
  for (auto& c : data) c = static_cast<char>(generator() & 0xFF);
  return data;
}

}  // namespace tvx::test
