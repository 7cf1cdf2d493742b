/*
 * Tests the add-on manager singleton against the registry. registerAddon stores a name, named
 * objects and an optional hook. loadAddon runs the hook and records the add-on as loaded, or as
 * failed with a reason. loadAllAddons walks the enabled list in order and logs a summary of the
 * failures. Setting RAISE_EXCEPTION to "True" rethrows hook errors but never AddonUnavailable.
 * Because the registry and manager are global, each test clears them and restores the enabled
 * list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Addons.h"
#include "support/Capture.h"
#include "support/Environment.h"

namespace tvx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tvx::test::LogCapture;
using tvx::test::ScopedEnv;
using Failed = std::pair<std::string, std::string>;

class AddonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearAddonRegistryForTesting();
    manager().reset();
    manager().setEnabledAddonsForTesting(enabledAddons());
    // An inherited RAISE_EXCEPTION would turn logged failures into exceptions and change the
    // outcomes of every test here.
    env.unset("RAISE_EXCEPTION");
  }
  void TearDown() override {
    clearAddonRegistryForTesting();
    manager().reset();
    manager().setEnabledAddonsForTesting(enabledAddons());
  }
  static AddonsManager& manager() { return AddonsManager::getInstance(); }

  ScopedEnv env;
  LogCapture logs;
};

TEST_F(AddonsTest, EnabledListIsTheLoadOrder) {
  EXPECT_THAT(enabledAddons(), ElementsAre("API", "Features", "Upload", "Tunnels", "GUI"));
  EXPECT_EQ(manager().getEnabledAddons(), enabledAddons());
}

// With nothing registered, each of the five enabled add-ons fails as not compiled in. Loading
// still goes on through all of them.
TEST_F(AddonsTest, NothingCompiledInFailsEveryAddonAndGoesOn) {
  manager().loadAllAddons();
  EXPECT_THAT(manager().getLoadedAddons(), IsEmpty());
  const auto failed = manager().getFailedAddons();
  ASSERT_EQ(failed.size(), 5U);
  const std::vector<std::string> names{"API", "Features", "Upload", "Tunnels", "GUI"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(failed[i], Failed(names[i], "addon not compiled in"));
    EXPECT_FALSE(manager().isAddonLoaded(names[i]));
  }
  auto messages = logs.messages();
  // Six messages: one warning per add-on and then the summary line.
  ASSERT_EQ(messages.size(), 6U);
  EXPECT_EQ(messages.front(), "Could not import addon API: addon not compiled in");
  EXPECT_EQ(messages.back(), "Failed to load addons: API, Features, Upload, Tunnels, GUI");
}

TEST_F(AddonsTest, LoadOutcomes) {
  struct Case {
    std::string label;
    std::function<void()> hook;
    bool raiseSet;
    bool loaded;
    bool throws;
    std::optional<std::string> failedText;
    std::vector<std::pair<LogLevel, std::string>> logs;
  };
  int calls = 0;
  // An AddonUnavailable is logged as a warning and never raised. Any other hook error is logged as
  // an error, and it is rethrown only when RAISE_EXCEPTION is exactly "True".
  const std::vector<Case> cases{
      {"hook runs", [&] { ++calls; }, false, true, false, std::nullopt, {}},
      {"no hook", nullptr, false, true, false, std::nullopt, {}},
      {"component unavailable",
       [] { throw AddonUnavailable("no toolkit"); },
       false,
       false,
       false,
       "no toolkit",
       {{LogLevel::WARNING, "Could not import addon X: no toolkit"}}},
      {"unavailable is never raised",
       [] { throw AddonUnavailable("no toolkit"); },
       true,
       false,
       false,
       "no toolkit",
       {{LogLevel::WARNING, "Could not import addon X: no toolkit"}}},
      {"hook error",
       [] { throw std::runtime_error("boom"); },
       false,
       false,
       false,
       "boom",
       {{LogLevel::ERROR, "Error loading addon X: boom"}}},
      {"hook error raised",
       [] { throw std::runtime_error("boom"); },
       true,
       false,
       true,
       "boom",
       {{LogLevel::ERROR, "Error loading addon X: boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    manager().reset();
    clearAddonRegistryForTesting();
    // The registry is emptied per case, and "X" is not in the enabled list; loadAddon still loads
    // it by name.
    registerAddon({"X", {}, c.hook});
    if (c.raiseSet)
      env.set("RAISE_EXCEPTION", "True");
    else
      env.set("RAISE_EXCEPTION", "true");  // only the exact text "True" switches it on
    // A fresh capture per case, so earlier cases' records do not count.
    LogCapture capture;
    calls = 0;

    if (c.throws) {
      EXPECT_THROW(manager().loadAddon("X"), std::runtime_error);
    } else {
      EXPECT_EQ(manager().loadAddon("X"), c.loaded);
    }
    EXPECT_EQ(manager().isAddonLoaded("X"), c.loaded);
    if (c.failedText)
      EXPECT_THAT(manager().getFailedAddons(), ElementsAre(Failed("X", *c.failedText)));
    else
      EXPECT_THAT(manager().getFailedAddons(), IsEmpty());

    std::vector<std::pair<LogLevel, std::string>> seen;
    // Both the level and the unformatted message are compared, so a warning and an error with the
    // same text are told apart.
    for (const auto& record : capture.records()) seen.emplace_back(record.level, record.rawMessage);
    EXPECT_EQ(seen, c.logs);
  }
}

// Only three of the five enabled names are registered. The hooks run in enabled-list order, and
// the summary names only the two that failed.
TEST_F(AddonsTest, LoadAllKeepsOrderAndRecordsOnlyFailures) {
  std::vector<std::string> order;
  for (const char* name : {"API", "Upload", "GUI"})
    registerAddon({name, {}, [&order, name] { order.push_back(name); }});
  manager().loadAllAddons();
  EXPECT_THAT(order, ElementsAre("API", "Upload", "GUI"));
  EXPECT_THAT(manager().getLoadedAddons(), ElementsAre("API", "Upload", "GUI"));
  EXPECT_THAT(manager().getFailedAddons(),
              ElementsAre(Failed("Features", "addon not compiled in"), Failed("Tunnels", "addon not compiled in")));
  EXPECT_EQ(logs.messages().back(), "Failed to load addons: Features, Tunnels");
}

TEST_F(AddonsTest, EmptyEnabledListLoadsNothing) {
  manager().setEnabledAddonsForTesting({});
  manager().loadAllAddons();
  EXPECT_THAT(manager().getLoadedAddons(), IsEmpty());
  EXPECT_THAT(manager().getFailedAddons(), IsEmpty());
  EXPECT_THAT(logs.messages(), IsEmpty());
}

TEST_F(AddonsTest, AddonObjects) {
  // The object map holds std::any values; a string stands in here for a factory.
  registerAddon({"Features", {{"createFeatureManager", std::string("factory")}}, nullptr});

  // Before loading, the lookup returns nothing and logs that the add-on is not loaded.
  EXPECT_EQ(manager().getAddonObject("Features", "createFeatureManager"), std::nullopt);
  EXPECT_THAT(logs.messages(), ElementsAre("Addon Features is not loaded"));

  ASSERT_TRUE(manager().loadAddon("Features"));
  auto object = manager().getAddonObject("Features", "createFeatureManager");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*object), "factory");
  EXPECT_EQ(std::any_cast<std::string>(*manager().getAddonClass("Features", "createFeatureManager")), "factory");

  EXPECT_EQ(manager().getAddonObject("Features", "missing"), std::nullopt);
  EXPECT_EQ(logs.messages().size(), 1U) << "a missing object of a loaded add-on is not a warning";
}

TEST_F(AddonsTest, ReloadRunsTheHookAgainAndClearsFailures) {
  int calls = 0;
  bool fail = true;
  registerAddon({"Tunnels", {}, [&] {
                   ++calls;
                   if (fail) throw AddonUnavailable("not yet");
                 }});
  EXPECT_FALSE(manager().loadAddon("Tunnels"));
  EXPECT_FALSE(manager().loadAddon("Tunnels"));
  // Each failed load appends another entry, so two attempts leave two failures.
  EXPECT_EQ(manager().getFailedAddons().size(), 2U);

  fail = false;
  EXPECT_TRUE(manager().reloadAddon("Tunnels"));
  EXPECT_THAT(manager().getFailedAddons(), IsEmpty());
  EXPECT_THAT(manager().getLoadedAddons(), ElementsAre("Tunnels"));

  // Reloading an already loaded add-on runs its hook again but keeps a single loaded entry. Two
  // failed loads plus two reloads give 4 calls.
  EXPECT_TRUE(manager().reloadAddon("Tunnels"));
  EXPECT_THAT(manager().getLoadedAddons(), ElementsAre("Tunnels"));
  EXPECT_EQ(calls, 4);
}

TEST_F(AddonsTest, ReloadTurnsRaisedErrorsIntoFalse) {
  // Even with raising switched on, reloadAddon catches the error and returns false. It logs the
  // load error and then the reload error.
  env.set("RAISE_EXCEPTION", "True");
  registerAddon({"API", {}, [] { throw std::runtime_error("bad"); }});
  LogCapture capture;
  EXPECT_FALSE(manager().reloadAddon("API"));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0], "Error loading addon API: bad");
  EXPECT_EQ(messages[1], "Error reloading addon API: bad");
}

TEST_F(AddonsTest, ResetEmptiesBothLists) {
  registerAddon({"API", {}, nullptr});
  manager().loadAllAddons();
  // reset empties the loaded and failed lists alike.
  manager().reset();
  EXPECT_THAT(manager().getLoadedAddons(), IsEmpty());
  EXPECT_THAT(manager().getFailedAddons(), IsEmpty());
}

}  // namespace
}  // namespace tvx
