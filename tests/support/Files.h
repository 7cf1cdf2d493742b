// Temporary folders and small file helpers for tests. Any thread; a TempDir belongs to its owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tvx::test {

// A fresh folder of its own under the system's temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tvx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to `name` inside the folder and returns its path.
  std::filesystem::path file(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Writes the bytes, making the parent folders first.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// The names of the entries of a folder, sorted.
std::vector<std::string> entryNames(const std::filesystem::path& dir);
// Pseudo-random bytes, the same for the same size and seed.
std::string patternBytes(std::size_t size, unsigned seed = 7);

}  // namespace tvx::test
