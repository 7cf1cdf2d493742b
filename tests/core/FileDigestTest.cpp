// The file's SHA-256, read at once or on the stoppable background thread.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <system_error>

#include "core/FileDigest.h"
#include "core/codec/Hex.h"
#include "support/Files.h"

namespace tvx {
namespace {

// The reference: OpenSSL's one-shot digest of the bytes in memory.
std::string sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

TEST(FileDigest, KnownSumsAcrossBlockBoundaries) {
  const test::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million-a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Several whole blocks and a piece of one more: every byte reaches the digest once.
      {"blocks", test::patternBytes(3 * 1024 * 1024 + 5), sha256Of(test::patternBytes(3 * 1024 * 1024 + 5))},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name, c.content);
    EXPECT_EQ(fileSha256Hex(path.string()), c.hex) << c.name;
    std::promise<std::string> sum;
    {
      BackgroundSha256 hasher(path.string(), [&sum](const std::string& hex) { sum.set_value(hex); });
      EXPECT_EQ(sum.get_future().get(), c.hex) << c.name;
    }
  }
}

TEST(FileDigest, AMissingFileThrowsAndTheBackgroundHasherSaysNothing) {
  const test::TempDir dir;
  EXPECT_THROW(fileSha256Hex((dir / "missing").string()), std::system_error);
  bool called = false;
  {
    BackgroundSha256 hasher((dir / "missing").string(), [&called](const std::string&) { called = true; });
  }
  EXPECT_FALSE(called);
}

TEST(FileDigest, AStopRequestEndsTheWorkWithoutASum) {
  const test::TempDir dir;
  const auto path = dir.file("file", std::string(4 * 1024 * 1024, 'x'));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(fileSha256Hex(path.string(), stop.get_token()), std::nullopt);
}

// A share that ends at once takes its hasher down with it: the destructor returns (its thread
// joined) however far the work got, and a sum that comes is the right one.
TEST(FileDigest, TheHasherStopsWhenItsOwnerEnds) {
  const test::TempDir dir;
  const std::string content(64 * 1024 * 1024, 'z');
  const auto path = dir.file("large", content);
  const auto expected = fileSha256Hex(path.string());
  for (int round = 0; round < 5; ++round) {
    std::optional<std::string> got;
    {
      BackgroundSha256 hasher(path.string(), [&got](const std::string& hex) { got = hex; });
    }
    if (got) {
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace tvx
