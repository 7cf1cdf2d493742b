// Files that belong to the user alone (the storage directory and the credential file): folders
// made mode 0700 and files replaced whole with mode 0600, so that no other local user can read a
// key kept in them and no crash leaves half a file behind. POSIX only. Any thread; two writers of
// one file at once each put a complete file in place, the later one wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvx {

// Creates `dir` with its missing parents, each new folder mode 0700 (less the umask); folders that
// exist keep their mode. Throws std::filesystem::filesystem_error when a folder cannot be created
// or something that is not a folder stands in the way.
void createPrivateDirectories(const std::filesystem::path& dir);

// Puts `content` at `path` as a new file of mode 0600: written to a temporary file in the same
// folder, flushed to the disk, renamed over `path`, and the folder flushed. A reader or a crash
// sees the old file or the new one, never a part. Throws std::filesystem::filesystem_error; the
// old file is then untouched and the temporary file removed. Temporary files that earlier writes
// of `path` left behind when they were killed (".{name}.partial-XXXXXX" that no live write holds
// locked) are removed first.
void replaceFilePrivately(const std::filesystem::path& path, std::string_view content);

// A file larger than its reader accepts.
class FileTooLarge : public std::runtime_error {
 public:
  FileTooLarge(const std::filesystem::path& path, std::uintmax_t size, std::uintmax_t limit);
  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }
  std::uintmax_t limit() const { return limit_; }

 private:
  std::filesystem::path path_;
  std::uintmax_t size_;
  std::uintmax_t limit_;
};

// The whole content of the regular file at `path` (symbolic links followed). Throws
// std::filesystem::filesystem_error when it cannot be opened or read, or is not a regular file (a
// folder, or a pipe that would block the reader), and FileTooLarge when it holds more than
// `maxBytes`: known from its size before anything is read, or found while reading one that grows.
std::string readWholeFile(const std::filesystem::path& path,
                          std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

}  // namespace tvx
