#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KernelTestSupport.h"
#include "core/Storage.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Unprivileged.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using tvx::test::LogCapture;
using tvx::test::ScopedCwd;
using tvx::test::ScopedEnv;
using tvx::test::TempDir;
using tvx::test::writeFile;

// A home directory and a working directory inside one temporary tree.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
    cwd_.emplace(work());
    env.set("HOME", home().string());
    env.unset("TVX_STORAGE_LOCATION");
    StorageLocator::destroyInstanceForTesting();
  }
  void TearDown() override {
    StorageLocator::destroyInstanceForTesting();
    cwd_.reset();
  }
  fs::path home() const { return root / "home"; }
  fs::path work() const { return root / "work"; }
  fs::path homeStore() const { return home() / ".talvero"; }
  fs::path platformStore() const { return home() / ".config" / "talvero"; }
  static StorageLocator& locator() { return StorageLocator::getInstance(); }

  TempDir root;
  ScopedEnv env;
  std::optional<ScopedCwd> cwd_;
};

TEST_F(StorageTest, DirectoriesFollowTheAppName) {
  EXPECT_EQ(locator().appName(), "talvero");
  EXPECT_EQ(locator().homeDir(), homeStore());
  EXPECT_EQ(locator().platformDir(), platformStore());

  StorageLocator::destroyInstanceForTesting();
  StorageLocator::construct("other");
  EXPECT_EQ(locator().homeDir(), home() / ".other");
  EXPECT_EQ(locator().platformDir(), home() / ".config" / "other");
}

TEST_F(StorageTest, EnsureStorageDirFollowsPreference) {
  struct Case {
    std::optional<std::string> prefer;
    std::string expected;  // "home", "platform" or "current"
  };
  const std::vector<Case> cases{
      {std::nullopt, "home"},
      {StorageLocator::Location::HOME, "home"},
      {StorageLocator::Location::PLATFORM, "platform"},
      {StorageLocator::Location::CURRENT, "current"},
      {"elsewhere", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer.value_or("absent"));
    fs::remove_all(homeStore());
    fs::remove_all(platformStore());
    const fs::path expected = c.expected == "home" ? homeStore() : c.expected == "platform" ? platformStore() : work();
    const fs::path dir = locator().ensureStorageDir(c.prefer);
    EXPECT_EQ(dir, expected);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(dir / ".write_test"));
  }
}

TEST_F(StorageTest, UnusableCandidatesFallThrough) {
  // The home store is a plain file, so it cannot become a directory.
  writeFile(homeStore(), "in the way");
  LogCapture logs;
  EXPECT_EQ(locator().ensureStorageDir(), platformStore());
  ASSERT_EQ(logs.records().size(), 1U);
  EXPECT_THAT(logs.messages().front(),
              ::testing::MatchesRegex("Unable to use " + homeStore().string() + " as storage directory => .*\\."));

  // Neither the home nor the platform directory can be created: the working directory is left.
  fs::remove(homeStore());
  const fs::path fileHome = root / "home-file";
  writeFile(fileHome, "not a directory");
  env.set("HOME", fileHome.string());
  StorageLocator::destroyInstanceForTesting();
  EXPECT_EQ(locator().ensureStorageDir(), work());
}

// The login's folder is never the working directory: with neither home nor platform folder usable
// there is none, while other files still fall back to the working directory.
TEST_F(StorageTest, TheUsersOwnFolderIsNeverTheWorkingDirectory) {
  EXPECT_EQ(locator().ensureUserStorageDir(), homeStore());
  EXPECT_EQ(locator().ensureUserStorageDir(StorageLocator::Location::PLATFORM), platformStore());
  EXPECT_EQ(locator().ensureUserStorageDir(StorageLocator::Location::CURRENT), homeStore());

  const fs::path fileHome = root / "home-file";
  writeFile(fileHome, "not a directory");
  env.set("HOME", fileHome.string());
  StorageLocator::destroyInstanceForTesting();
  EXPECT_EQ(locator().ensureUserStorageDir(), std::nullopt);
  EXPECT_EQ(locator().ensureStorageDir(), work());

  const fs::path overrideDir = root / "override";
  fs::create_directories(overrideDir);
  env.set("TVX_STORAGE_LOCATION", overrideDir.string());
  EXPECT_EQ(locator().ensureUserStorageDir(), overrideDir);
}

// A link planted under the probe's name (in a working directory others may write to, or left in
// a shared home) was followed: the probe's "test" overwrote, or created, whatever it pointed at.
TEST_F(StorageTest, ALinkAtTheProbesNameIsNeverFollowed) {
  const fs::path precious = root / "precious";
  const fs::path nowhere = root / "not-there-yet";
  struct Case {
    std::string name;
    std::optional<std::string> prefer;
    fs::path dir;
    fs::path target;
  };
  const std::vector<Case> cases{
      {"home store, link to a file", std::nullopt, homeStore(), precious},
      {"home store, dangling link", std::nullopt, homeStore(), nowhere},
      {"working directory, link to a file", StorageLocator::Location::CURRENT, work(), precious},
      {"working directory, dangling link", StorageLocator::Location::CURRENT, work(), nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(precious, "keep me");
    fs::create_directories(c.dir);
    fs::create_symlink(c.target, c.dir / ".write_test");
    EXPECT_EQ(locator().ensureStorageDir(c.prefer), c.dir);
    EXPECT_EQ(tvx::test::readFile(precious), "keep me");
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.dir / ".write_test")));
  }
}

TEST_F(StorageTest, OverrideCountsOnlyForAnExistingDirectory) {
  const fs::path overrideDir = root / "override";
  fs::create_directories(overrideDir);
  writeFile(root / "a-file", "x");
  struct Case {
    std::string value;
    fs::path expected;
  };
  const std::vector<Case> cases{
      {overrideDir.string(), overrideDir},
      {(root / "missing").string(), homeStore()},
      {(root / "a-file").string(), homeStore()},
      {"", homeStore()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.set("TVX_STORAGE_LOCATION", c.value);
    EXPECT_EQ(locator().ensureStorageDir(StorageLocator::Location::PLATFORM),
              c.expected == homeStore() ? platformStore() : c.expected);
    EXPECT_EQ(locator().findStorage("f.json"), c.expected / "f.json");
  }
  EXPECT_FALSE(fs::exists(root / "missing"));
}

// Root writes into read-only directories, so the search runs as nobody.
TEST_F(StorageTest, ReadOnlyOverrideFallsBackToWorkingDirectory) {
  const fs::path overrideDir = root / "readonly";
  fs::create_directories(overrideDir);
  tvx::test::handOver(overrideDir, root.path());
  tvx::test::handOver(work(), root.path());
  fs::permissions(overrideDir, fs::perms::owner_read | fs::perms::owner_exec);
  env.set("TVX_STORAGE_LOCATION", overrideDir.string());
  // 11: wrong directory; 12: not exactly one warning.
  const int status = tvx::test::runUnprivileged([&] {
    LogCapture logs;
    if (locator().ensureStorageDir() != work()) return 11;
    return logs.records().size() == 1 ? 0 : 12;
  });
  EXPECT_EQ(status, 0) << "11: wrong directory, 12: wrong warnings, 125: threw, 126: no privilege drop";
  fs::permissions(overrideDir, fs::perms::owner_all);
}

// A home the user may not enter (here: root's folder, seen by nobody) is passed over like any
// other unusable candidate.
TEST_F(StorageTest, CandidatesUnderAFolderThatCannotBeEnteredArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
  const fs::path shared = root / "shared";
  fs::create_directories(shared);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);
  fs::permissions(home(), fs::perms::owner_all);
  // 11: wrong directory.
  const int status = tvx::test::runUnprivileged([&] {
    if (::chdir(shared.c_str()) != 0) return 10;
    StorageLocator::destroyInstanceForTesting();
    const bool chosen = locator().ensureStorageDir() == shared;
    const bool found = locator().findStorage(".credential") == homeStore() / ".credential";
    return chosen && found ? 0 : 11;
  });
  EXPECT_EQ(status, 0) << "10: cannot enter the working directory, 11: wrong directory, 125: threw, 126: no "
                          "privilege drop";
}

// A probe left behind by an interrupted run in a folder that has since become read-only cannot be
// removed, so the folder cannot take files: it is passed over with the warning, not thrown out of
// the search.
TEST_F(StorageTest, ReadOnlyCandidateWithALeftoverProbeIsPassedOver) {
  struct Case {
    std::string label;
    fs::perms probeMode;
  };
  const std::vector<Case> cases{
      {"probe read-only too", fs::perms::owner_read},
      {"probe still writable", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(homeStore());
    fs::remove_all(platformStore());
    writeFile(homeStore() / ".write_test", "test");
    fs::permissions(homeStore() / ".write_test", c.probeMode);
    tvx::test::handOver(home(), root.path());
    tvx::test::handOver(work(), root.path());
    fs::permissions(homeStore(), fs::perms::owner_read | fs::perms::owner_exec);
    // 11: wrong directory; 12: not exactly one warning, or not for the home store.
    const int status = tvx::test::runUnprivileged([&] {
      StorageLocator::destroyInstanceForTesting();
      LogCapture logs;
      if (locator().ensureStorageDir() != platformStore()) return 11;
      const auto messages = logs.messages();
      if (messages.size() != 1 || messages.front().find("Unable to use " + homeStore().string()) != 0) return 12;
      return 0;
    });
    EXPECT_EQ(status, 0) << "11: wrong directory, 12: wrong warnings, 125: threw, 126: no privilege drop";
    fs::permissions(homeStore(), fs::perms::owner_all);
  }
}

// The storage directory holds the device's key pair, so what the search creates is the user's
// alone; a folder that already exists keeps its mode.
TEST_F(StorageTest, CreatedDirectoriesArePrivate) {
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::path dir = locator().ensureStorageDir(StorageLocator::Location::PLATFORM);
  ASSERT_EQ(dir, platformStore());
  EXPECT_EQ(mode(platformStore()), fs::perms::owner_all);
  EXPECT_EQ(mode(home() / ".config"), fs::perms::owner_all);

  fs::permissions(work(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(locator().ensureStorageDir(StorageLocator::Location::CURRENT), work());
  EXPECT_EQ(mode(work()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(StorageTest, FindStorageOrder) {
  const fs::path overrideDir = root / "override";
  fs::create_directories(overrideDir);
  struct Case {
    std::string label;
    std::vector<std::string> present;  // of "current", "home", "platform", "override"
    bool overrideSet;
    std::optional<std::string> prefer;
    std::string expected;
  };
  using L = StorageLocator::Location;
  const std::vector<Case> cases{
      {"nothing anywhere", {}, false, std::nullopt, "home"},
      {"nothing anywhere, override", {}, true, std::nullopt, "override"},
      {"working directory before home", {"current", "home"}, false, std::nullopt, "current"},
      {"preferred home", {"current", "home"}, false, L::HOME, "home"},
      {"preferred platform", {"home", "platform"}, false, L::PLATFORM, "platform"},
      {"preferred current", {"current", "platform"}, false, L::CURRENT, "current"},
      {"preference absent falls back to order", {"platform"}, false, L::HOME, "platform"},
      {"home before platform", {"home", "platform"}, false, std::nullopt, "home"},
      {"override file first", {"override", "current"}, true, L::HOME, "override"},
      {"override without the file", {"home"}, true, std::nullopt, "home"},
      {"override ignored when unset", {"override"}, false, std::nullopt, "home"},
  };
  auto place = [&](const std::string& where) {
    if (where == "current") return work();
    if (where == "home") return homeStore();
    if (where == "platform") return platformStore();
    return overrideDir;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* where : {"current", "home", "platform", "override"}) fs::remove(place(where) / "tunnels.json");
    for (const auto& where : c.present) writeFile(place(where) / "tunnels.json", "{}");
    if (c.overrideSet)
      env.set("TVX_STORAGE_LOCATION", overrideDir.string());
    else
      env.unset("TVX_STORAGE_LOCATION");
    EXPECT_EQ(locator().findStorage("tunnels.json", c.prefer), place(c.expected) / "tunnels.json");
    EXPECT_EQ(locator().findConfig("tunnels.json", c.prefer), place(c.expected) / "tunnels.json");
  }
}

TEST_F(StorageTest, FileWrittenWithDefaultsIsFoundAgain) {
  const fs::path dir = locator().ensureStorageDir();
  writeFile(dir / ".credential", "secret");
  EXPECT_EQ(locator().findStorage(".credential"), dir / ".credential");
}

}  // namespace
}  // namespace tvx
