// The form without a window: its description and the values' round trip to the child run, the
// menus from the account, the preselected file, what loading the add-on requires, and the child
// run's output and end.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "addons/Contracts.h"
#include "addons/GUI.h"
#include "addons/gui/ChildRun.h"
#include "addons/gui/FormParser.h"
#include "addons/gui/FormSettings.h"
#include "addons/gui/Menu.h"
#include "addons/gui/Startup.h"
#include "core/Addons.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Files.h"

namespace tvx::gui {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

FormParser shareForm(const std::filesystem::path& defaultFile = {}) {
  FormParser parser("A software that make you share file easier");
  configureGUIParser(parser, defaultFile);
  return parser;
}

TEST(FormDescription, FileThenUploadModeWithTheSevenRetentionLabels) {
  const auto parser = shareForm();
  ASSERT_EQ(parser.positionals().size(), 1u);
  EXPECT_EQ(parser.positionals()[0].widget, Widget::FILE_CHOOSER);
  EXPECT_EQ(parser.positionals()[0].label, "File");
  ASSERT_EQ(parser.groups().size(), 1u);
  const auto& group = parser.groups()[0];
  EXPECT_EQ(group.title, "Upload mode");
  EXPECT_EQ(group.initialSelection, 0u);
  ASSERT_EQ(group.entries.size(), 2u);
  EXPECT_EQ(group.entries[0].flag, "--no-upload");
  EXPECT_EQ(group.entries[1].widget, Widget::DROPDOWN);
  EXPECT_EQ(group.entries[1].choices,
            (std::vector<std::string>{"3 hours", "6 hours", "12 hours", "24 hours", "72 hours", "1 week", "2 weeks"}));
}

// Whatever the file is called, the child reads back the same values: no name is an option.
TEST(FormValuesRoundTrip, NamesThatLookLikeOptionsOrShellStayThemselves) {
  const auto parser = shareForm();
  struct Case {
    std::string file;
    std::size_t mode;
    std::optional<std::string> retention;
  };
  const Case cases[] = {
      {"/tmp/report.pdf", 0, std::nullopt},
      {"/tmp/my report \"final\" $(rm -rf ~).pdf", 0, std::nullopt},
      {"-t", 0, std::nullopt},
      {"--no-upload", 1, "2 weeks"},
      {"--", 1, "3 hours"},
      {"/tmp/données 🎉.bin", 1, "24 hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FormValues widgets{{"file", c.file}, {"upload", c.retention.value_or("3 hours")}};
    const auto words = parser.toArguments(widgets, {c.mode});
    const auto values = parser.parse(words);
    EXPECT_EQ(values.at("file"), c.file);
    const auto args = toShareArguments(values);
    EXPECT_EQ(args.file, c.file);
    EXPECT_EQ(args.upload, c.retention);
    EXPECT_EQ(values.at("noUpload"), c.mode == 0 ? "false" : "true");
  }
}

TEST(FormValuesRoundTrip, ChildRefusesWhatTheFormNeverSends) {
  const auto parser = shareForm();
  const std::vector<std::vector<std::string>> refused = {
      {"--", "/tmp/a"},                                  // no upload mode
      {"--no-upload", "-t", "3 hours", "--", "/tmp/a"},  // both modes
      {"-t", "4 hours", "--", "/tmp/a"},                 // not a retention label
      {"-t"},                                            // no value
      {"--no-upload"},                                   // no file
      {"--no-upload", "--", "/tmp/a", "/tmp/b"},         // two files
      {"--upload", "--", "/tmp/a"},                      // not an option of the form
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_THROW(parser.parse(words), FormUsageError);
  }
}

TEST(FormValuesRoundTrip, DefaultFileStandsWhenNoneIsGiven) {
  const auto parser = shareForm("/opt/app/report.pdf");
  EXPECT_EQ(parser.positionals()[0].defaultValue, "/opt/app/report.pdf");
  EXPECT_EQ(parser.parse({"--no-upload"}).at("file"), "/opt/app/report.pdf");
}

TEST(Menus, ByAccount) {
  const std::string server = "https://service.test";
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> email;
    std::vector<std::string> titles;
    std::vector<std::size_t> items;
  };
  const Case cases[] = {
      {"no account", std::nullopt, std::nullopt, {"v3.6"}, {1}},
      {"name is the e-mail", "a@b.test", "a@b.test", {"Registered with a@b.test", "v3.6"}, {3, 1}},
      {"name and e-mail", "Ann", "a@b.test", {"Registered by Ann", "with a@b.test", "v3.6"}, {2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto menus = createMENU(c.user, c.email, server);
    ASSERT_EQ(menus.size(), c.titles.size());
    for (std::size_t i = 0; i < menus.size(); ++i) {
      EXPECT_EQ(menus[i].name, c.titles[i]);
      EXPECT_EQ(menus[i].items.size(), c.items[i]);
      for (const auto& item : menus[i].items) EXPECT_EQ(item.type, "Link");
    }
    EXPECT_EQ(menus.back().items[0].menuTitle, "Tutorial");
    EXPECT_EQ(menus.back().items[0].url, server + "/tutorial");
  }
  const auto split = createMENU("Ann", "a@b.test", server);
  EXPECT_EQ(split[0].items[0].url, server + "/static/Privacy.html");
  EXPECT_EQ(split[0].items[1].url, server + "/static/TermsOfUsage.html");
  EXPECT_EQ(split[1].items[0].url, server + "/user/settings");
  EXPECT_EQ(literalMenuLabel("Tom & Jerry"), "Tom && Jerry");
}

// The file handed out beside the program, found from the program's folder: started from any
// other working directory it is still that file, and a folder is never preselected.
TEST(DefaultFile, OnlyTheOneRegularFileBesideTheExecutable) {
  TempDir dir;
  const auto app = dir.path() / "app";
  test::writeFile(app / "tvx", "program");
  EXPECT_EQ(findDefaultFile(app / "tvx"), std::nullopt);
  test::writeFile(app / "report.pdf", "x");
  // A working directory holding an entry of that name must not matter.
  test::writeFile(dir.path() / "report.pdf", "other");
  EXPECT_EQ(findDefaultFile(app / "tvx"), app / "report.pdf");
  test::writeFile(app / "second.pdf", "y");
  EXPECT_EQ(findDefaultFile(app / "tvx"), std::nullopt);

  const auto withFolder = dir.path() / "folder";
  test::writeFile(withFolder / "tvx", "program");
  std::filesystem::create_directories(withFolder / "data");
  EXPECT_EQ(findDefaultFile(withFolder / "tvx"), std::nullopt);
}

TEST(DefaultFile, ExePathOverridesTheRunningExecutable) {
  test::ScopedEnv env(test::ScopedEnv::Values{{"EXE_PATH", "/opt/app/tvx"}});
  EXPECT_EQ(formExecutablePath(), "/opt/app/tvx");
  env.set("EXE_PATH", "");
  EXPECT_NE(formExecutablePath(), "/opt/app/tvx");
  EXPECT_FALSE(formExecutablePath().empty());
}

// Loading through the add-on manager: the form needs the Upload add-on and a display.
class GUILoad : public ::testing::Test {
 protected:
  void SetUp() override {
    clearAddonRegistryForTesting();
    AddonsManager::getInstance().reset();
    // A window that is there; opening it is the program's business (app/FormWindowModule).
    setFormWindowModule({.unavailable = [this] { return moduleMissing; },
                         .show = [](const FormParser&, const FormWindowSettings&) { return 0; }});
  }
  void TearDown() override {
    AddonsManager::getInstance().reset();
    AddonsManager::getInstance().setEnabledAddonsForTesting(enabledAddons());
    clearAddonRegistryForTesting();
    setFormWindowModule({});
  }
  bool loads(bool withUpload, std::optional<std::string> display) {
    test::ScopedEnv env(test::ScopedEnv::Values{{"DISPLAY", std::move(display)}, {"WAYLAND_DISPLAY", std::nullopt}});
    if (withUpload) registerAddon({.name = ADDON_UPLOAD, .objects = {}, .load = {}});
    registerGUIAddon();
    auto& manager = AddonsManager::getInstance();
    manager.setEnabledAddonsForTesting({ADDON_UPLOAD, ADDON_GUI});
    manager.loadAllAddons();
    return manager.isAddonLoaded(ADDON_GUI);
  }
  std::string failure() {
    for (const auto& [name, why] : AddonsManager::getInstance().getFailedAddons())
      if (name == ADDON_GUI) return why;
    return {};
  }
  std::optional<std::string> moduleMissing;
};

TEST_F(GUILoad, WithUploadAndADisplay) {
  EXPECT_TRUE(loads(true, ":99"));
  EXPECT_TRUE(AddonsManager::getInstance().getAddonObject(GUI_RUN).has_value());
}

TEST_F(GUILoad, WithoutUploadFailsWithItsMessage) {
  EXPECT_FALSE(loads(false, ":99"));
  EXPECT_EQ(failure(), "GUI requires Upload addon (addons/Upload) to function properly");
}

TEST_F(GUILoad, WithoutADisplayFails) {
  EXPECT_FALSE(loads(true, std::nullopt));
  EXPECT_NE(failure().find("display"), std::string::npos) << failure();
}

TEST_F(GUILoad, WithoutItsWindowModuleFailsWithTheReason) {
  moduleMissing = "tvx-gui.so not found in /opt/tvx/bin /opt/tvx/lib/tvx";
  EXPECT_FALSE(loads(true, ":99"));
  EXPECT_EQ(failure(), *moduleMissing);
  // A program that hands the add-on no window at all.
  setFormWindowModule({});
  AddonsManager::getInstance().reset();
  EXPECT_FALSE(loads(true, ":99"));
  EXPECT_FALSE(failure().empty());
}

// The child run as the window sees it: every line, in order, also the last one without a line
// break; Stop ends the child and what it started.
TEST(ChildRunOutput, LinesArriveWholeAndTheEndIsSeen) {
  ChildRun run({"/bin/sh", "-c", "printf 'one\\r\\ntwo\\n'; sleep 0.2; printf 'three'; exit 3"});
  std::string seen;
  std::optional<int> status;
  ASSERT_TRUE(test::eventually(
      [&] {
        status = run.finished();
        seen += run.takeOutput();
        return status.has_value();
      },
      10s));
  EXPECT_EQ(seen, "one\ntwo\nthree\n");
  EXPECT_EQ(status, 3);
}

TEST(ChildRunOutput, FloodKeepsOnlyTheNewestOutput) {
  ChildRun run({"/bin/sh", "-c", "i=0; while [ $i -lt 60000 ]; do echo \"line $i\"; i=$((i+1)); done"});
  ASSERT_TRUE(test::eventually([&] { return run.finished().has_value(); }, 60s));
  const auto taken = run.takeOutput();
  EXPECT_LE(taken.size(), ChildRun::PENDING_LIMIT + 1);
  EXPECT_TRUE(taken.ends_with("line 59999\n"));
  EXPECT_TRUE(taken.starts_with("line ")) << taken.substr(0, 20);
}

bool alive(pid_t pid) {
  // A zombie counts as gone: it runs nothing.
  const auto stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

TEST(ChildRunOutput, StopEndsTheChildAndWhatItStarted) {
  TempDir dir;
  const auto pidFile = dir.path() / "grandchild";
  ChildRun run({"/bin/sh", "-c", "sleep 300 & echo $! > '" + pidFile.string() + "'; echo started; wait"});
  ASSERT_TRUE(test::eventually([&] { return run.takeOutput().find("started") != std::string::npos; }, 10s));
  const pid_t grandchild = std::stoi(test::readFile(pidFile));
  const pid_t child = run.pid();
  run.stop();
  ASSERT_TRUE(test::eventually([&] { return run.finished().has_value(); }, 10s));
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(test::eventually([&] { return !alive(grandchild); }, 10s));
}

}  // namespace
}  // namespace tvx::gui
