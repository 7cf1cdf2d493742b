#include "core/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/UniqueFd.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The rename is only durable once the folder's entry is on the disk too.
void syncDirectory(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fail("cannot flush", dir, errno);
}

}  // namespace

void createPrivateDirectories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (fs::is_directory(status)) return;
  if (fs::exists(status)) fail("cannot create directory", dir, ENOTDIR);
  if (ec && ec != std::errc::no_such_file_or_directory) fail("cannot create directory", dir, ec.value());
  if (dir.has_relative_path() && dir.parent_path() != dir) createPrivateDirectories(dir.parent_path());
  if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
    const int error = errno;
    // Made meanwhile by someone else: as good as made here.
    if (error == EEXIST && fs::is_directory(dir, ec)) return;
    fail("cannot create directory", dir, error);
  }
}

void replaceFilePrivately(const fs::path& path, std::string_view content) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600 and a name no one else holds.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) fail("cannot create a temporary file in", dir, errno);
  struct RemoveUnlessPlaced {
    const std::string& path;
    bool placed = false;
    ~RemoveUnlessPlaced() {
      if (!placed) ::unlink(path.c_str());
    }
  } guard{temporary};

  writeAll(fd.get(), content, temporary);
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail("cannot set the mode of", temporary, errno);
  if (::fsync(fd.get()) != 0) fail("cannot flush", temporary, errno);
  if (::close(fd.release()) != 0) fail("cannot write", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  guard.placed = true;
  syncDirectory(dir);
}

FileTooLarge::FileTooLarge(const fs::path& path, std::uintmax_t size, std::uintmax_t limit)
    : std::runtime_error(path.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(limit) + " read"),
      path_(path),
      size_(size),
      limit_(limit) {}

std::string readWholeFile(const fs::path& path, std::size_t maxBytes) {
  // Opened without blocking so that a pipe in its place is refused rather than waited on.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail("cannot open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("cannot read", path, errno);
  if (!S_ISREG(info.st_mode)) fail("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > maxBytes) throw FileTooLarge(path, size, maxBytes);
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read", path, errno);
    if (got == 0) return content;
    if (static_cast<std::size_t>(got) > maxBytes - content.size())
      throw FileTooLarge(path, content.size() + static_cast<std::size_t>(got), maxBytes);
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace tvx
