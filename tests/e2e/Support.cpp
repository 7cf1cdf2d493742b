#include "Support.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

namespace tvx::e2e {

std::string tvxBinary() { return TVX_BINARY; }

ScratchDir::ScratchDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("tvx-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::file(const std::string& name, std::uintmax_t size) const {
  const auto path = path_ / name;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(size);
  std::vector<char> block(1 << 16);
  for (std::uintmax_t written = 0; written < size;) {
    for (auto& byte : block) byte = static_cast<char>(random());
    const auto n = std::min<std::uintmax_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return path;
}

bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& want : expected) {
    at = std::find(at, lines.end(), want);
    if (at == lines.end()) return false;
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
