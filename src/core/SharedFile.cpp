/*
 * Serves one shared file to recipients: it is opened once, and its device, inode, size and
 * modification time become the version that reads and the ETag belong to. Each read goes through
 * the open descriptor with pread and then checks that this version still holds, while unchanged()
 * also looks at whatever the path now names. Loss or change is told to the sharer once per file,
 * but each failed read throws again. The SHA-256 is computed on demand by a background hasher that
 * reads through readAt; sumMutex_ guards the sum, the waiting callbacks and the counters, and
 * hasherMutex_ guards the hasher.
 */
#include "core/SharedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/Utils.h"
#include "core/codec/Blake2b.h"
#include "core/codec/Uuid.h"

namespace tvx {
namespace {

// A change in any of the five fields, even only the nanoseconds of the modification time, counts
// as a new version.
FileIdentity identityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

SharedFileUnavailable::SharedFileUnavailable(std::error_code code)
    : std::system_error(code, "The shared file can no longer be read") {}

int SharedFileUnavailable::status() const {
  // A missing path maps to 410 (gone); every other failure maps to 500.
  return code() == std::errc::no_such_file_or_directory || code() == std::errc::not_a_directory ? 410 : 500;
}

std::string SharedFileUnavailable::recipientMessage() const {
  return status() == 410 ? "The shared file is no longer available" : "The shared file cannot be read";
}

std::shared_ptr<SharedFile> SharedFile::open(const std::filesystem::path& path) {
  // Non-blocking, in case the path has just been replaced by a pipe; a regular file ignores it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw std::system_error(lastError(), "Cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(lastError(), "Cannot look at " + path.string());
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path.string() + " is not a regular file");
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The path is stored absolute, so later checks by path do not depend on the working directory;
  // the Private tag lets make_shared reach a constructor that only this class can call.
  return std::make_shared<SharedFile>(Private{}, std::filesystem::absolute(path), std::move(fd), identityOf(info));
}

SharedFile::SharedFile(Private, std::filesystem::path path, UniqueFd fd, FileIdentity identity)
    : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}

// The hasher is moved into a local, so it is destroyed here in the body, before the members that
// its callbacks use through this.
SharedFile::~SharedFile() {
  std::unique_ptr<BackgroundSha256> hasher;
  {
    std::lock_guard lock(hasherMutex_);
    hasher = std::move(hasher_);
  }
}

bool SharedFile::unchanged(bool tellSharer) const {
  struct stat info {};
  // stat follows the path, so a rename, deletion or replacement shows here even though the
  // descriptor still reads the old file; a missing path throws instead of returning false.
  if (::stat(path_.c_str(), &info) != 0) failUnreadable(lastError());
  if (S_ISDIR(info.st_mode)) failUnreadable(std::make_error_code(std::errc::is_a_directory));
  if (identityOf(info) == identity_ && sameContent()) return true;
  if (tellSharer) noticeChange();
  return false;
}

// Checks only the opened file, so a replaced or renamed path still passes while the opened file
// itself is untouched.
bool SharedFile::contentUnchanged() const {
  if (sameContent()) return true;
  noticeChange();
  return false;
}

bool SharedFile::sameContent() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) failUnreadable(lastError());
  return identityOf(info) == identity_;
}

std::size_t SharedFile::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
  // At or past the recorded end, the answer is 0; reads never go past the recorded size, for
  // example size 100, offset 90 and count 64 ask for 10 bytes.
  if (offset >= identity_.size) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, identity_.size - offset));
  ssize_t got = 0;
  do {
    got = ::pread(fd_.get(), buffer, want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) failUnreadable(lastError());
  // Looked at after the read: an edit before or during it shows in the size or the time.
  if (!sameContent()) throw SharedFileChanged();
  // Short of the size it still has: nothing we could send as this version.
  if (got == 0) failUnreadable(std::make_error_code(std::errc::io_error));
  // A short read that is not zero is returned as it is; callers must ask again for the rest.
  return static_cast<std::size_t>(got);
}

void SharedFile::noticeChange() const {
  // std::call_once prints the notice at most once per file, however many reads detect the change.
  std::call_once(changeToldOnce_, [] {
    flushPrint(
        "The shared file has changed since the share started, so recipients can no longer download it. "
        "Share it again to send the new version.");
  });
}

void SharedFile::failUnreadable(std::error_code code) const {
  std::call_once(lossToldOnce_, [&code] {
    flushPrint("The shared file can no longer be read (" + code.message() + "), so recipients cannot download it.");
  });
  throw SharedFileUnavailable(code);
}

std::string SharedFile::etag() const {
  const std::string version = std::to_string(identity_.device) + ":" + std::to_string(identity_.inode) + ":" +
                              std::to_string(identity_.size) + ":" + std::to_string(identity_.modifiedSeconds) + "." +
                              std::to_string(identity_.modifiedNanoseconds);
  // Hashed: the validator should not show the sharer's inode numbers to anyone with the link.
  const std::string digest = blake2b(version, 16);
  UuidBytes bytes{};
  // The first 16 digest bytes become the UUID, so the same version gives the same ETag on every
  // open, and any change gives another.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(digest[i]);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: made by its own rule
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC's variant
  return formatUuid(bytes);
}

SharedFile::Subscription SharedFile::onSha256(std::function<void(const std::string& hex)> onSum) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(sumMutex_);
    // When the sum is known, the callback runs at once, still holding sumMutex_, and gets an empty
    // subscription; a callback that calls sha256() or onSha256() on this file locks that mutex
    // again.
    if (sum_) {
      onSum(*sum_);
      return {};
    }
    // Ids start at 1 because 0 marks a subscription that holds nothing.
    id = ++nextSubscription_;
    waiting_.emplace(id, std::move(onSum));
  }
  std::lock_guard lock(hasherMutex_);
  // The sum may have arrived since sumMutex_ was released; the callback has then already been
  // called and erased.
  if (!hasher_) {
    {
      std::lock_guard sumLock(sumMutex_);
      // Counts hasher starts, which is at most one while hasher_ lives.
      ++timesHashed_;
    }
    hasher_ = std::make_unique<BackgroundSha256>(
        [this](std::uint64_t offset, char* buffer, std::size_t count) { return readAt(offset, buffer, count); },
        [this](const std::string& hex) { sumReady(hex); });
  }
  // A weak reference lets the subscription outlive the file; weak_from_this needs a shared_ptr
  // owner, which open() always provides.
  return Subscription(weak_from_this(), id);
}

void SharedFile::sumReady(const std::string& hex) const {
  std::lock_guard lock(sumMutex_);
  sum_ = hex;
  // Callbacks run under sumMutex_, on the thread that delivers the sum, and each runs only once,
  // since the list is then cleared.
  for (const auto& [id, callback] : waiting_) callback(hex);
  waiting_.clear();
}

std::optional<std::string> SharedFile::sha256() const {
  std::lock_guard lock(sumMutex_);
  return sum_;
}

int SharedFile::timesHashed() const {
  std::lock_guard lock(sumMutex_);
  return timesHashed_;
}

SharedFile::Subscription::Subscription(Subscription&& other) noexcept
    : file_(std::move(other.file_)), id_(std::exchange(other.id_, 0)) {}

SharedFile::Subscription& SharedFile::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // A subscription that is overwritten drops its own callback before it takes the other one.
    release();
    file_ = std::move(other.file_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SharedFile::Subscription::~Subscription() { release(); }

void SharedFile::Subscription::release() {
  if (id_ == 0) return;
  // If the file is gone, or the sum was already delivered, nothing is erased.
  if (const auto file = file_.lock()) {
    std::lock_guard lock(file->sumMutex_);
    file->waiting_.erase(id_);
  }
  id_ = 0;
}

}  // namespace tvx
