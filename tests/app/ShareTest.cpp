#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/Share.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "support/Capture.h"
#include "support/Files.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

TEST(Uid, EightCharactersFromTheAlphabetAndFreshEachTime) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 2000; ++i) {
    const auto uid = generateUid();
    ASSERT_EQ(uid.size(), static_cast<std::size_t>(UID_LEN));
    for (char c : uid) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << uid;
      characters.insert(c);
    }
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 16000 draws over 62 characters: every one shows up unless the draw is skewed.
  EXPECT_EQ(characters.size(), 62u);
}

class ShareChecksTest : public ::testing::Test {
 protected:
  test::PrintCapture printed;
  test::TempDir scratch{"tvx-share-test"};
  const fs::path& dir = scratch.path();
};

TEST_F(ShareChecksTest, MissingPathsAndFoldersAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing.bin").string(), "\"" + (dir / "missing.bin").string() + "\" does not exist!"},
      {dir.string(), "\"" + dir.string() + "\" is a folder, please choose a file."},
  };
  for (const auto& c : cases) {
    printed.clear();
    ParsedArguments args;
    args.command = "share";
    args.file = c.path;
    EXPECT_EQ(processFileSharing(args), 1);
    EXPECT_EQ(printed.lines(), std::vector<std::string>{c.message});
  }
}

TEST_F(ShareChecksTest, NoFileIsAFailureForTheTopLevel) {
  ParsedArguments args;
  args.command = "share";
  EXPECT_THROW(processFileSharing(args), std::invalid_argument);
}

}  // namespace
}  // namespace tvx
