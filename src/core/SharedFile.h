// The file a share offers, opened once where the share starts and handed to everything that sends
// it (the HTTP download, the WebRTC sender, the upload, the link block). It carries the version
// the share announced (device, inode, size, modification time): every read stays within that
// size and stops once the file is no longer that version, so a recipient never gets bytes beyond
// the size announced to it nor a mix of two versions. Its SHA-256 is computed at most once per
// share, whoever asks first.
//
// Threads: every member may be called from any thread at once (reads are positioned, the state is
// under a lock). Sum callbacks run on the hashing thread, or on the caller's for a known sum.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/FileDigest.h"
#include "core/UniqueFd.h"

namespace tvx {

// Which version of a file: the same path may later name another file, or the same file other bytes.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The shared file is no longer the version the share began with (rewritten, grown, shrunk,
// replaced). Not a connection error: the recipient did nothing wrong.
class SharedFileChanged : public std::system_error {
 public:
  SharedFileChanged()
      : std::system_error(std::make_error_code(std::errc::io_error), "The shared file changed while being sent") {}
};

// The shared file could not be looked at or read while the share runs (removed, replaced by a
// folder, an I/O error). The sharer has been told once; the recipient gets status() before any
// header was sent, or a cut transfer after.
class SharedFileUnavailable : public std::system_error {
 public:
  explicit SharedFileUnavailable(std::error_code code);
  // 410 for a file that is gone, 500 for one that cannot be read.
  int status() const;
  // The reason for the recipient: it names nothing of the sharer's folders.
  std::string recipientMessage() const;
};

class SharedFile : public std::enable_shared_from_this<SharedFile> {
 public:
  // Opens the file and takes its version. Throws std::system_error when it cannot be opened or is
  // not a regular file.
  static std::shared_ptr<SharedFile> open(const std::filesystem::path& path);
  ~SharedFile();  // stops a sum in progress
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string name() const { return path_.filename().string(); }
  std::filesystem::path directory() const { return path_.parent_path(); }
  const FileIdentity& identity() const { return identity_; }
  // The size announced to recipients; nothing beyond it is ever read.
  std::uint64_t size() const { return identity_.size; }
  // The open file, for sendfile; read only within [0, size()) and check contentUnchanged() after.
  int fd() const { return fd_.get(); }

  // Whether the path still names the version opened, with the same bytes. The first time it does
  // not, the sharer is told once that recipients can no longer have it (unless `tellSharer` is
  // false: the upload says so its own way). Throws SharedFileUnavailable when the path can no
  // longer be looked at (also told once).
  bool unchanged(bool tellSharer = true) const;
  // Whether the open file still holds the bytes it had (a cheap look for every block sent); tells
  // the sharer once when it does not. A path replaced meanwhile does not matter here: what is read
  // is the file opened.
  bool contentUnchanged() const;
  // Up to `count` bytes at `offset`, never beyond size(); 0 from size() on. Throws
  // SharedFileChanged when the file is no longer the version opened (the caller says what that
  // means for its transfer), SharedFileUnavailable when it cannot be read.
  std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t count) const;
  // Tells the sharer, once per share, that the shared file can no longer be read, and throws.
  [[noreturn]] void failUnreadable(std::error_code code) const;

  // An HTTP validator of this version, in the 36-character form of a UUID: the same for the same
  // version in any process, so a share restarted on an unchanged file keeps its recipients' resumes.
  std::string etag() const;

  // The sum, once per share. `onSum` gets the lower-case hexadecimal SHA-256: at once when it is
  // known, else from the hashing thread, which the first call starts. It is not called when the
  // file cannot be read or changes while being hashed, nor once the returned subscription is gone
  // (dropping it waits for a call in progress). The callback must not call into this object.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class SharedFile;
    Subscription(std::weak_ptr<const SharedFile> file, std::uint64_t id) : file_(std::move(file)), id_(id) {}
    void release();
    std::weak_ptr<const SharedFile> file_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onSha256(std::function<void(const std::string& hex)> onSum) const;
  // The sum when known.
  std::optional<std::string> sha256() const;
  // How many times the file has been read for its sum (0 or 1); the bench notes count hops with it.
  int timesHashed() const;

 private:
  struct Private {};

 public:
  SharedFile(Private, std::filesystem::path path, UniqueFd fd, FileIdentity identity);

 private:
  bool sameContent() const;
  void noticeChange() const;
  void sumReady(const std::string& hex) const;

  const std::filesystem::path path_;
  const UniqueFd fd_;
  const FileIdentity identity_;

  mutable std::once_flag changeToldOnce_;
  mutable std::once_flag lossToldOnce_;

  mutable std::mutex sumMutex_;  // everything below but the hasher, and every sum callback call
  mutable std::optional<std::string> sum_;
  mutable std::map<std::uint64_t, std::function<void(const std::string&)>> waiting_;
  mutable std::uint64_t nextSubscription_ = 0;
  mutable int timesHashed_ = 0;
  mutable std::mutex hasherMutex_;
  mutable std::unique_ptr<BackgroundSha256> hasher_;  // last: stopped before the members above go
};

}  // namespace tvx
