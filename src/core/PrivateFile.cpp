#include "core/PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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

// A temporary file is named "." + the file's name + ".partial-" + six characters that mkostemp
// picks (letters and digits): a name no file of the user's is likely to have.
constexpr std::string_view PARTIAL = ".partial-";
constexpr std::string_view TEMPORARY_MARK = "XXXXXX";

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + TEMPORARY_MARK.size() || !name.starts_with(prefix)) return false;
  const auto picked = name.substr(prefix.size());
  return std::all_of(picked.begin(), picked.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Temporary files of earlier writes of `path` that a killed process left behind. A write holds a
// lock on its temporary file until the file is in place, so one that can be locked belongs to no
// live writer. Only regular files of this user, named as a write names them, are looked at.
void removeStaleTemporaries(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isTemporaryName(it->path().filename().string(), prefix)) continue;
    const UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a write under way
    ::unlink(it->path().c_str());
  }
}

// A new temporary file beside `path`, mode 0600, locked against removeStaleTemporaries.
UniqueFd lockedTemporary(const fs::path& dir, const std::string& prefix, std::string& name) {
  for (;;) {
    name = (dir / (prefix + std::string(TEMPORARY_MARK))).string();
    // mkostemp creates the file with mode 0600 and a name no one else holds.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) fail("cannot create a temporary file in", dir, errno);
    if (::flock(fd.get(), LOCK_EX) != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      fail("cannot lock", name, error);
    }
    // Another write's clean-up may have taken it for a leftover between its creation and the lock.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read", name, errno);
    if (info.st_nlink > 0) return fd;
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
  const std::string prefix = "." + path.filename().string() + std::string(PARTIAL);
  removeStaleTemporaries(dir, prefix);
  std::string temporary;
  UniqueFd fd = lockedTemporary(dir, prefix, temporary);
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
  // The lock lives on in a second descriptor until the file is in place: closing the first one
  // reports a failed write, and would let the lock go.
  const UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock) fail("cannot lock", temporary, errno);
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
