// The shared file: reads within the version the share announced, its validator, its one sum.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "core/FileDigest.h"
#include "core/SharedFile.h"
#include "support/Capture.h"
#include "support/Files.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t SIZE = 5000;

enum class Reads { ORIGINAL, REFUSED };

struct EditCase {
  const char* name;
  std::function<void(const fs::path&)> edit;
  bool unchanged;
  Reads reads;  // what a read of the whole announced size gives afterwards
};

void bumpTime(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + 1s); }

TEST(SharedFile, ReadsStayWithinTheVersionOpened) {
  const std::vector<EditCase> cases = {
      {"untouched", [](const fs::path&) {}, true, Reads::ORIGINAL},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }, false,
       Reads::REFUSED},
      {"rewritten_in_place",
       [](const fs::path& p) {
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "NEW";
         bumpTime(p);
       },
       false, Reads::REFUSED},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 10); }, false, Reads::REFUSED},
      // The path names another file; the one opened still holds the version announced.
      {"replaced",
       [](const fs::path& p) {
         test::writeFile(p.string() + ".new", test::patternBytes(SIZE + 100, 9));
         fs::rename(p.string() + ".new", p);
       },
       false, Reads::ORIGINAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrintCapture capture;
    const test::TempDir dir;
    const std::string original = test::patternBytes(SIZE, 3);
    const fs::path path = dir.file("shared.bin", original);
    const auto file = SharedFile::open(path);
    EXPECT_EQ(file->size(), SIZE);
    c.edit(path);

    std::string buffer(SIZE + 100, '\0');
    if (c.reads == Reads::ORIGINAL) {
      // Asked for more than there is: never beyond the announced size.
      ASSERT_EQ(file->readAt(0, buffer.data(), buffer.size()), SIZE);
      EXPECT_EQ(buffer.substr(0, SIZE), original);
      EXPECT_EQ(file->readAt(SIZE, buffer.data(), buffer.size()), 0u);
    } else {
      EXPECT_THROW(file->readAt(0, buffer.data(), buffer.size()), SharedFileChanged);
    }
    EXPECT_EQ(file->unchanged(), c.unchanged);
    EXPECT_EQ(file->unchanged(), c.unchanged);
    // The sharer is told once, however often the change is seen.
    EXPECT_EQ(capture.count("The shared file has changed since the share started, so recipients can no longer "
                            "download it. Share it again to send the new version."),
              c.unchanged ? 0 : 1);
    // The validator names the version: a share opened on the file now agrees only when unchanged.
    EXPECT_EQ(SharedFile::open(path)->etag() == file->etag(), c.unchanged);
  }
}

TEST(SharedFile, GoneOrNotAFileCannotBeShared) {
  test::PrintCapture capture;
  const test::TempDir dir;
  EXPECT_THROW(SharedFile::open(dir / "missing"), std::system_error);
  EXPECT_THROW(SharedFile::open(dir.path()), std::system_error);
  const auto file = SharedFile::open(dir.file("shared.bin", "abc"));
  fs::remove(file->path());
  try {
    file->unchanged();
    FAIL() << "a removed file is unavailable";
  } catch (const SharedFileUnavailable& e) {
    EXPECT_EQ(e.status(), 410);
  }
}

// Whoever asks first (the link block, the page), the file is read for its sum once.
TEST(SharedFile, OneSumForEveryoneWhoAsks) {
  const test::TempDir dir;
  const fs::path path = dir.file("shared.bin", test::patternBytes(3 * 1024 * 1024 + 7, 4));
  const auto file = SharedFile::open(path);
  std::promise<std::string> first;
  std::promise<std::string> second;
  auto a = file->onSha256([&](const std::string& hex) { first.set_value(hex); });
  auto b = file->onSha256([&](const std::string& hex) { second.set_value(hex); });
  auto firstSum = first.get_future();
  auto secondSum = second.get_future();
  ASSERT_EQ(firstSum.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(secondSum.wait_for(20s), std::future_status::ready);
  const std::string expected = *fileSha256Hex(path.string());
  EXPECT_EQ(firstSum.get(), expected);
  EXPECT_EQ(secondSum.get(), expected);
  // Later askers get the known sum at once, on their own thread.
  std::string late;
  auto c = file->onSha256([&](const std::string& hex) { late = hex; });
  EXPECT_EQ(late, expected);
  EXPECT_EQ(file->timesHashed(), 1);
}

}  // namespace
}  // namespace tvx
