// The SHA-256 of a file, read in large blocks, either at once or on a thread of its own that
// stops when asked (the share computes it while the link goes out and gives up when it ends).
//
// fileSha256Hex, sha256HexOf: any thread. BackgroundSha256: made and destroyed by one owner
// thread; the callback runs on the hashing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tvx {

// Reads up to `count` bytes at `offset` into `buffer`; 0 at the end. Throws on a failed read.
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t count)>;

// Lower-case hexadecimal SHA-256 of everything `read` gives from offset 0 to its end, or nullopt
// when `stop` was requested before the end. What `read` throws passes on.
std::optional<std::string> sha256HexOf(const ReadAt& read, const std::stop_token& stop = {});

// The same of a file's bytes by its path. Throws std::system_error when the file cannot be opened
// or read.
std::optional<std::string> fileSha256Hex(const std::string& path, const std::stop_token& stop = {});

class BackgroundSha256 {
 public:
  // Starts hashing at once. `onDone` receives the hexadecimal sum when the whole file was read;
  // it is not called when the file cannot be read or the object is destroyed first.
  BackgroundSha256(std::string path, std::function<void(const std::string& hex)> onDone);
  // The same over a reader (it must stay valid until this object is gone); a reader that throws
  // ends the hashing without a sum.
  BackgroundSha256(ReadAt read, std::function<void(const std::string& hex)> onDone);
  // Asks the thread to stop (it notices within one block) and waits for it, including a
  // callback in progress.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tvx
