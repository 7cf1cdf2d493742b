/*
 * Checks the private-file helpers against real folders under a TempDir of each test: new folders
 * get owner-only permissions while existing parents keep theirs, a replaced file ends up mode 0600
 * with no temporary left beside it, unlocked leftovers of earlier writes are removed, and reads
 * accept only regular files within an optional size limit. The failure test runs its write through
 * runUnprivileged after taking the write bit off the folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/PrivateFile.h"
#include "core/UniqueFd.h"
#include "support/Files.h"
#include "support/Unprivileged.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using tvx::test::entryNames;
using tvx::test::readFile;
using tvx::test::TempDir;
using tvx::test::writeFile;

// Masking with perms::all keeps only the nine rwx bits, so set-user-id, set-group-id or sticky
// bits never affect a comparison.
fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(PrivateFileTest, NewFoldersAreTheUsersAlone) {
  TempDir root;
  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  // The parent gets 0750 so the test can show that new folders below it do not take on its group
  // bits and that its own mode is left as it was.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  createPrivateDirectories(shared / "a" / "b");
  EXPECT_EQ(mode(shared / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode(shared / "a" / "b"), fs::perms::owner_all);
  EXPECT_EQ(mode(shared), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A second call on folders that already exist must succeed and change nothing.
  EXPECT_NO_THROW(createPrivateDirectories(shared / "a" / "b"));

  writeFile(root / "file", "x");
  // A regular file where a folder should be, whether as the target or as a parent, must throw
  // rather than count as done.
  EXPECT_THROW(createPrivateDirectories(root / "file"), fs::filesystem_error);
  EXPECT_THROW(createPrivateDirectories(root / "file" / "below"), fs::filesystem_error);
}

TEST(PrivateFileTest, ReplacesWholeWithAPrivateFile) {
  TempDir dir;
  const fs::path path = dir / "kept.json";
  writeFile(path, "an older and longer content");
  // The old file is 0604; the replacement must not keep the others_read bit, only 0600.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  replaceFilePrivately(path, "new");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entryNames(dir.path()), std::vector<std::string>{"kept.json"});

  // The explicit length of 8 keeps the leading NUL and the 0xff byte in the string, so binary
  // content must round-trip into a file that did not exist before.
  replaceFilePrivately(dir / "fresh", std::string("\0binary\xff", 8));
  EXPECT_EQ(readFile(dir / "fresh"), std::string("\0binary\xff", 8));
  EXPECT_EQ(mode(dir / "fresh"), fs::perms::owner_read | fs::perms::owner_write);
}

// A write killed between its temporary file and the rename leaves that file behind; the next
// write of the same file removes it, but not the temporary file of a write still under way
// (locked), nor files of other names.
TEST(PrivateFileTest, TemporariesOfKilledWritesGoAtTheNextWrite) {
  TempDir dir;
  writeFile(dir / ".kept.json.partial-Ab12Cd", "left by a killed write");
  writeFile(dir / ".kept.json.partial-Xy34Zw", "a write under way");
  // The exclusive flock is what marks this temporary as belonging to a write still in progress;
  // flock needs no write access, so a read-only descriptor is enough.
  const UniqueFd underWay(::open((dir / ".kept.json.partial-Xy34Zw").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(underWay);
  ASSERT_EQ(::flock(underWay.get(), LOCK_EX), 0);
  // Each name misses the leftover pattern in one way: another suffix, dots in the six-character
  // tail, a seven-character tail, another base name, or no leading dot.
  const std::vector<std::string> others{".kept.json.backup", ".kept.json.partial-b.c.de", ".kept.json.partial-Ab12Cde",
                                        ".other.json.partial-Ab12Cd", "kept.json.partial-Ab12Cd"};
  for (const auto& name : others) writeFile(dir / name, "");
  // A folder with a matching name must be left alone as well.
  fs::create_directory(dir / ".kept.json.partial-Qw56Er");

  replaceFilePrivately(dir / "kept.json", "new");
  EXPECT_EQ(readFile(dir / "kept.json"), "new");
  auto kept = others;
  // The only name expected to disappear is the unlocked .kept.json.partial-Ab12Cd.
  kept.insert(kept.end(), {".kept.json.partial-Qw56Er", ".kept.json.partial-Xy34Zw", "kept.json"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entryNames(dir.path()), kept);
}

// A folder that refuses new files refuses the temporary one: the old file stays as it was.
TEST(PrivateFileTest, FailureLeavesTheOldFile) {
  TempDir root;
  const fs::path dir = root / "store";
  writeFile(dir / "kept.json", "old");
  tvx::test::handOver(dir, root.path());
  // Mode 0500 lets the old file be reached but refuses any new entry, so creating the temporary
  // file must fail.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // The closure returns 0 when filesystem_error was thrown and 1 when the write succeeded.
  const int status = tvx::test::runUnprivileged([&] {
    try {
      replaceFilePrivately(dir / "kept.json", "new");
      return 1;
    } catch (const fs::filesystem_error&) {
      return 0;
    }
  });
  // Write permission comes back before any check, so the folder can be cleaned up even when an
  // expectation fails.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(status, 0) << "1: the write went through";
  EXPECT_EQ(readFile(dir / "kept.json"), "old");
  EXPECT_EQ(entryNames(dir), std::vector<std::string>{"kept.json"});
}

// Only a regular file is read; a pipe in its place would block a reader that waits for a writer.
TEST(PrivateFileTest, ReadsRegularFilesOnly) {
  TempDir dir;
  // Eleven bytes, with a NUL, a newline and 0xff, so nothing may stop at a NUL or translate line
  // ends.
  const std::string bytes("\0line\nmore\xff", 11);
  EXPECT_EQ(readWholeFile(dir.file("plain", bytes)), bytes);
  EXPECT_EQ(readWholeFile(dir.file("empty", "")), "");
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(readWholeFile(dir / "link"), bytes);
  // The second argument is a size limit: exactly the file's 11 bytes pass, while 10 throw
  // FileTooLarge.
  EXPECT_EQ(readWholeFile(dir / "plain", bytes.size()), bytes);
  EXPECT_THROW(readWholeFile(dir / "plain", bytes.size() - 1), FileTooLarge);

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A missing name, a FIFO with no writer and a folder must each throw; a blocking open of the
  // FIFO would hang the test instead of failing it.
  for (const char* name : {"missing", "pipe", "."}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(readWholeFile(dir / name), fs::filesystem_error);
  }
}

}  // namespace
}  // namespace tvx
