// Shared pieces of the end-to-end tests: where the binaries are, a scratch folder, line checks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvx::e2e {

std::string tvxBinary();

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name, std::uintmax_t size) const;  // pseudo-random bytes

 private:
  std::filesystem::path path_;
};

// Whether `expected` occur in `lines` in this order (other lines may come between them).
bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
std::vector<std::string> splitLines(const std::string& text);

}  // namespace tvx::e2e
