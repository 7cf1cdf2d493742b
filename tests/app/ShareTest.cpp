#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

// A regular file that this process cannot read: mode 000 stops everyone but root, and a write-only
// kernel setting stops root too. None when neither is at hand.
std::optional<fs::path> unreadableFile(const fs::path& dir) {
  const fs::path locked = dir / "locked.bin";
  test::writeFile(locked, "secret");
  fs::permissions(locked, fs::perms::none);
  for (const fs::path& candidate : {locked, fs::path("/proc/sys/vm/drop_caches")}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return candidate;
    ::close(fd);
  }
  return std::nullopt;
}

TEST_F(ShareChecksTest, PathsThatCannotBeSharedAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string path;
    std::string message;
  };
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<Case> cases = {
      {(dir / "missing.bin").string(), "\"" + (dir / "missing.bin").string() + "\" does not exist!"},
      {dir.string(), "\"" + dir.string() + "\" is a folder, please choose a file."},
      {pipe.string(), "\"" + pipe.string() + "\" is not a regular file, please choose a file."},
      {"/dev/null", "\"/dev/null\" is not a regular file, please choose a file."},
  };
  const auto locked = unreadableFile(dir);
  if (locked) {
    cases.push_back({locked->string(),
                     "\"" + locked->string() + "\" cannot be read (Permission denied), please choose another file."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    printed.clear();
    ParsedArguments args;
    args.command = "share";
    args.file = c.path;
    EXPECT_EQ(processFileSharing(args), 1);
    EXPECT_EQ(printed.lines(), std::vector<std::string>{c.message});
  }
  if (!locked) GTEST_SKIP() << "no file at hand that this process cannot read";
}

// The form's child run reaches the share without the command line's check: without the Upload
// add-on (none is registered here) the share itself refuses, once the file has passed its checks.
TEST_F(ShareChecksTest, UploadWithoutTheUploadAddOnEndsTheRun) {
  if (!SettingsGetter::hasInstance()) SettingsGetter::construct();
  ASSERT_FALSE(SettingsGetter::getInstance().hasUploadSupport());
  test::writeFile(dir / "report.pdf", "content");
  ParsedArguments args;
  args.command = "share";
  args.file = (dir / "report.pdf").string();
  args.upload = "1 day";
  EXPECT_EQ(processFileSharing(args), 1);
  EXPECT_EQ(printed.lines(),
            std::vector<std::string>{"Error: Upload functionality requires Upload addon (addons/Upload)"});
}

// The --json file is the run's output for scripts: a run that could not write it would look
// like a success to them, so it stops before any tunnel or upload starts.
TEST_F(ShareChecksTest, AJsonPathThatCannotBeWrittenIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string json;
    std::string reason;
  };
  const Case cases[] = {
      {(dir / "no such folder" / "share.json").string(), "No such file or directory"},
      {dir.string(), "Is a directory"},
      {(dir / "report.pdf" / "share.json").string(), "Not a directory"},
  };
  test::writeFile(dir / "report.pdf", "content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    printed.clear();
    ParsedArguments args;
    args.command = "share";
    args.file = (dir / "report.pdf").string();
    args.json = c.json;
    EXPECT_EQ(processFileSharing(args), 1);
    EXPECT_EQ(printed.lines(), std::vector<std::string>{"Cannot write the JSON file \"" + c.json + "\" (" + c.reason +
                                                        "), please choose another path."});
  }
}

TEST_F(ShareChecksTest, NoFileIsAFailureForTheTopLevel) {
  ParsedArguments args;
  args.command = "share";
  EXPECT_THROW(processFileSharing(args), std::invalid_argument);
}

}  // namespace
}  // namespace tvx
