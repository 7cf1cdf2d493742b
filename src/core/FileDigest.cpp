/*
 * Computes SHA-256 through OpenSSL's EVP interface by pulling blocks from a ReadAt callback. It
 * starts at offset 0, reads one BLOCK at a time until the callback returns 0, and checks the stop
 * token before each block. fileSha256Hex turns an open descriptor into such a reader built on
 * pread. BackgroundSha256 runs either form on a std::jthread through hashThen, which calls onDone
 * only with a finished sum and logs any std::exception instead of passing it on. The destructor
 * requests a stop and joins, so the thread never outlives the object.
 */
#include "core/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "core/Kernel.h"
#include "core/UniqueFd.h"
#include "core/codec/Hex.h"

namespace tvx {
namespace {

// Large enough that the system call costs nothing beside the hashing, small enough that a stop
// request is noticed at once.
constexpr std::size_t BLOCK = 1024 * 1024;

// The deleter frees the context on every exit from sha256HexOf, including a throw from the reader.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Call this directly after the failing system call, while errno still holds that call's error.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

LoggerPtr digestLogger() {
  static const LoggerPtr logger = getLogger("tvx.digest");
  return logger;
}

using Compute = std::function<std::optional<std::string>(const std::stop_token&)>;

// Builds the thread body. A nullopt from compute means a stop was requested, and it skips onDone
// silently. An exception thrown by onDone itself is caught and logged the same way.
std::function<void(const std::stop_token&)> hashThen(Compute compute, std::function<void(const std::string&)> onDone) {
  return [compute = std::move(compute), onDone = std::move(onDone)](const std::stop_token& stop) {
    try {
      if (const auto hex = compute(stop)) onDone(*hex);
    } catch (const std::exception& e) {
      // The sum is a convenience: the share goes on without it.
      digestLogger()->info(std::string("SHA-256 of the shared file failed: ") + e.what());
    }
  };
}

}  // namespace

std::optional<std::string> sha256HexOf(const ReadAt& read, const std::stop_token& stop) {
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // A missing context or a failed initialisation throws. A background hash only logs this.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> buffer(BLOCK);
  std::uint64_t offset = 0;
  while (true) {
    // Checked before every read, so a stop takes effect within one block; the partial digest is
    // dropped.
    if (stop.stop_requested()) return std::nullopt;
    const std::size_t got = read(offset, buffer.data(), buffer.size());
    // Only 0 ends the data; a short read just advances the offset. For example, reads of 1 MiB, 1
    // MiB, 300 bytes and then 0 hash 2 MiB plus 300 bytes.
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // Only the first `length` bytes of the digest buffer are encoded.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<std::string> fileSha256Hex(const std::string& path, const std::stop_token& stop) {
  // O_CLOEXEC keeps the descriptor out of child processes started meanwhile. UniqueFd closes it on
  // every return or throw.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno("Cannot open " + path);
  // The kernel may read ahead further for a file read once from start to end.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sha256HexOf(
      [&](std::uint64_t offset, char* buffer, std::size_t count) -> std::size_t {
        // pread takes the offset that sha256HexOf tracks and leaves the file position alone. An
        // EINTR interruption is retried; any other error throws std::system_error.
        for (;;) {
          const ssize_t got = ::pread(fd.get(), buffer, count, static_cast<off_t>(offset));
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) throwErrno("Cannot read " + path);
        }
      },
      stop);
}

// The path is moved into the lambda, so the hashing thread owns its own copy.
BackgroundSha256::BackgroundSha256(std::string path, std::function<void(const std::string& hex)> onDone)
    : thread_(hashThen([path = std::move(path)](const std::stop_token& stop) { return fileSha256Hex(path, stop); },
                       std::move(onDone))) {}

BackgroundSha256::BackgroundSha256(ReadAt read, std::function<void(const std::string& hex)> onDone)
    : thread_(hashThen([read = std::move(read)](const std::stop_token& stop) { return sha256HexOf(read, stop); },
                       std::move(onDone))) {}

// The stop is requested before the join, so the wait lasts at most one block plus any onDone
// already running.
BackgroundSha256::~BackgroundSha256() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tvx
