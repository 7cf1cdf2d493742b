#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/BuildSettings.h"
#include "core/Settings.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using tvx::test::LogCapture;
using tvx::test::ScopedEnv;
using tvx::test::TempDir;
using tvx::test::writeFile;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override {
    clean();
    setProcessArguments({});
  }
  static void clean() {
    SettingsGetter::destroyInstanceForTesting();
    clearAddonRegistryForTesting();
    AddonsManager::getInstance().reset();
    AddonsManager::getInstance().setEnabledAddonsForTesting(enabledAddons());
  }
  static SettingsGetter& settings(ExecutionMode mode = ExecutionMode::DEVELOPMENT,
                                  std::optional<std::string> platform = "Linux") {
    SettingsGetter::destroyInstanceForTesting();
    AddonsManager::getInstance().reset();
    return SettingsGetter::construct(mode, std::nullopt, DEFAULT_STATIC_ROOT, std::move(platform));
  }
};

TEST_F(SettingsTest, GetInstanceNeedsConstruction) {
  try {
    SettingsGetter::getInstance();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Get SettingsGetter before initialized it.");
  }
  auto& first = SettingsGetter::construct(ExecutionMode::EXECUTABLE, fs::path("/opt/tvx"), "static", "Darwin");
  auto& second = SettingsGetter::construct();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&SettingsGetter::getInstance(), &first);
  EXPECT_TRUE(first.isRunOnExecutable());
  EXPECT_FALSE(first.isRunOnDevelopment());
  EXPECT_TRUE(first.isDarwin());
  EXPECT_FALSE(first.isLinux());
  EXPECT_EQ(first.baseDir(), fs::path("/opt/tvx"));
}

TEST_F(SettingsTest, ConstructionLoadsTheAddonsWithTheInstanceInPlace) {
  bool sawInstance = false;
  registerAddon({"Upload", {}, [&] { sawInstance = SettingsGetter::hasInstance(); }});
  auto& s = settings();
  EXPECT_TRUE(sawInstance);
  EXPECT_TRUE(s.hasUploadSupport());
  EXPECT_FALSE(s.hasFeaturesSupport());
  EXPECT_FALSE(s.hasGUISupport());
  EXPECT_FALSE(s.hasTunnelsSupport());
  EXPECT_EQ(AddonsManager::getInstance().getFailedAddons().size(), 4U);
}

TEST_F(SettingsTest, FeatureManagerFallsBackWithoutFeatures) {
  auto& s = settings();
  auto& manager = s.getFeatureManager();
  EXPECT_EQ(&manager, &s.getFeatureManager());
  EXPECT_FALSE(manager.allowUpload());
  EXPECT_EQ(manager.getUploadUnavailableMessage(), "Features not available");
  EXPECT_FALSE(manager.user().name());
  EXPECT_FALSE(manager.user().email());
  EXPECT_FALSE(manager.user().serialNumber());
  std::vector<std::string> labels;
  for (const auto& [label, seconds] : manager.getUploadRetentionTimes()) labels.push_back(label);
  EXPECT_THAT(labels, ElementsAre("3 hours", "6 hours", "12 hours", "24 hours", "72 hours", "1 week", "2 weeks"));
}

class FakeFeatureManager : public FeatureManagerInterface {
 public:
  const User& user() const override { return user_; }
  bool allowUpload() const override { return true; }
  std::string getUploadUnavailableMessage() const override { return ""; }
  RetentionTimes getUploadRetentionTimes() const override { return {}; }

 private:
  DummyUser user_;
};

TEST_F(SettingsTest, FeatureManagerFromTheFeaturesAddon) {
  int created = 0;
  FeatureManagerFactory factory = [&](SettingsGetter&) {
    ++created;
    return std::make_shared<FakeFeatureManager>();
  };
  registerAddon({"Features", {{"createFeatureManager", factory}}, nullptr});
  auto& s = settings();
  EXPECT_TRUE(s.getFeatureManager().allowUpload());
  s.getFeatureManager();
  EXPECT_EQ(created, 1);
}

TEST_F(SettingsTest, FeatureManagerFactoryReturningNothingIsLogged) {
  FeatureManagerFactory factory = [](SettingsGetter&) { return std::shared_ptr<FeatureManagerInterface>(); };
  registerAddon({"Features", {{"createFeatureManager", factory}}, nullptr});
  auto& s = settings();
  LogCapture logs;
  EXPECT_FALSE(s.getFeatureManager().allowUpload());
  EXPECT_THAT(logs.messages(), ElementsAre("Error creating FeatureManager"));
}

TEST_F(SettingsTest, FeatureManagerFactoryErrorsPropagate) {
  FeatureManagerFactory factory = [](SettingsGetter&) -> std::shared_ptr<FeatureManagerInterface> {
    throw std::runtime_error("no storage");
  };
  registerAddon({"Features", {{"createFeatureManager", factory}}, nullptr});
  EXPECT_THROW(settings().getFeatureManager(), std::runtime_error);
}

TEST_F(SettingsTest, ApiHandlerFallsBackToDummy) {
  auto handler = settings().getAPIHandler("device");
  EXPECT_EQ(handler->getServerURL(), "http://127.0.0.1");
  const nlohmann::json expected{{"success", false}, {"message", "Dummy API handler - no real requests made"}};
  EXPECT_EQ(handler->get("/profile"), expected);
  EXPECT_EQ(handler->post("/upload", {{"a", 1}}, {{"b", 2}}), expected);
  EXPECT_EQ(handler->put("/chunk", "data"), expected);
  EXPECT_NE(handler, settings().getAPIHandler());  // a new handler per call
}

TEST_F(SettingsTest, ApiHandlerFromTheApiAddon) {
  std::optional<std::string> seenType;
  ApiOptions seenOptions;
  APIHandlerFactory factory = [&](const std::optional<std::string>& type, const ApiOptions& options) {
    seenType = type;
    seenOptions = options;
    return std::make_shared<DummyAPIHandler>();
  };
  registerAddon({"API", {{"createAPIHandler", factory}}, nullptr});
  settings().getAPIHandler("device", {{"timeout", 5}});
  EXPECT_EQ(seenType, "device");
  EXPECT_EQ(seenOptions.at("timeout"), 5);
}

TEST_F(SettingsTest, CliMode) {
  struct Case {
    std::vector<std::string> args;
    bool gui;
    bool expected;
  };
  const std::vector<Case> cases{
      {{"tvx", "share", "file.txt"}, false, true},         {{"tvx", "share", "file.txt"}, true, false},
      {{"tvx", "--cli", "share", "file.txt"}, true, true}, {{"tvx", "share", "file.txt", "--cli"}, true, true},
      {{"tvx", "share", "--client"}, true, false},         {{}, true, false},
  };
  for (const auto& c : cases) {
    clearAddonRegistryForTesting();
    if (c.gui) registerAddon({"GUI", {}, nullptr});
    auto& s = settings();
    setProcessArguments(c.args);
    EXPECT_EQ(s.isCLIMode(), c.expected) << ::testing::PrintToString(c.args) << " gui=" << c.gui;
  }
}

TEST_F(SettingsTest, WhichSearchesThePath) {
  TempDir bin;
  writeFile(bin / "tool", "#!/bin/sh\n");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  writeFile(bin / "tool.exe", "#!/bin/sh\n");
  fs::permissions(bin / "tool.exe", fs::perms::owner_all);
  writeFile(bin / "plain", "not executable");
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(bin / "only.exe", "#!/bin/sh\n");
  fs::permissions(bin / "only.exe", fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", (bin / "nothing-here").string() + ":" + bin.path().string());

  struct Case {
    ExecutionMode mode;
    std::string platform;
    std::string name;
    std::optional<fs::path> expected;
  };
  const auto cosmo = ExecutionMode::COSMOPOLITAN_LIBC;
  const auto dev = ExecutionMode::DEVELOPMENT;
  const std::vector<Case> cases{
      {dev, "Linux", "", std::nullopt},
      {dev, "Linux", "tool", bin / "tool"},
      {dev, "Linux", "missing", std::nullopt},
      {dev, "Linux", (bin / "tool").string(), bin / "tool"},
      {dev, "Linux", "only", std::nullopt},
      {cosmo, "Windows", "only", bin / "only.exe"},
      {cosmo, "Windows", "only.exe", bin / "only.exe"},
      {cosmo, "Linux", "only", std::nullopt},
      {ExecutionMode::EXECUTABLE, "Windows", "only", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.platform);
    EXPECT_EQ(settings(c.mode, c.platform).which(c.name), c.expected);
  }
  EXPECT_EQ(settings().which("plain"), std::nullopt);
}

TEST_F(SettingsTest, DeploymentDetection) {
  TempDir installed;
  fs::create_directories(installed / "bin");
  fs::create_directories(installed.path() / build::INSTALL_DATADIR / "static");
  TempDir bare;
  fs::create_directories(bare / "bin");

  struct Case {
    std::string label;
    fs::path exe;
    std::string version;
    ExecutionMode mode;
    fs::path baseDir;
    fs::path staticRoot;
  };
  const fs::path source = build::SOURCE_STATIC_DIR;
  const fs::path data = installed.path() / build::INSTALL_DATADIR;
  const std::vector<Case> cases{
      {"installed", installed / "bin" / "tvx", "#1 SMP", ExecutionMode::EXECUTABLE, data, data / "static"},
      {"bin without data", bare / "bin" / "tvx", "#1 SMP", ExecutionMode::DEVELOPMENT, source.parent_path(), source},
      {"build tree", bare / "tvx", "#1 SMP", ExecutionMode::DEVELOPMENT, source.parent_path(), source},
      {"cosmopolitan kernel text", bare / "tvx", "Cosmopolitan 3.0", ExecutionMode::COSMOPOLITAN_LIBC, bare.path(),
       bare / "static"},
      {"embedded archive", "/zip/tvx", "#1 SMP", ExecutionMode::COSMOPOLITAN_LIBC, "/zip", "/zip/static"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto d = detectDeployment(c.exe, c.version);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.baseDir, c.baseDir);
    EXPECT_EQ(d.staticRoot, c.staticRoot);
  }
}

TEST_F(SettingsTest, SetupSettingsFromTheBuildTree) {
  auto& s = setupSettings(getLogger("test"));
  EXPECT_TRUE(s.isRunOnDevelopment());
  EXPECT_EQ(s.staticRoot(), fs::path(build::SOURCE_STATIC_DIR));
  EXPECT_TRUE(s.isLinux());
}

TEST(EnvironmentTest, SwitchesAndValues) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    bool on;
    std::optional<std::string> read;
    std::optional<std::string> setting;  // an empty value is a value for settings
  };
  const std::vector<Case> cases{
      {"True", true, "True", "True"},
      {"true", false, "true", "true"},
      {"1", false, "1", "1"},
      {"", false, std::nullopt, ""},
      {std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      env.set("TVX_TEST_SWITCH", *c.value);
    else
      env.unset("TVX_TEST_SWITCH");
    EXPECT_EQ(envSwitch("TVX_TEST_SWITCH"), c.on) << c.value.value_or("<unset>");
    EXPECT_EQ(envValue("TVX_TEST_SWITCH"), c.read);
    EXPECT_EQ(envSetting("TVX_TEST_SWITCH"), c.setting);
  }
}

TEST(EnvironmentTest, SupportUrlOverride) {
  ScopedEnv env;
  env.unset("TVX_SUPPORT_URL");
  EXPECT_EQ(supportUrl(), build::SUPPORT_URL);
  env.set("TVX_SUPPORT_URL", "http://127.0.0.1/help");
  EXPECT_EQ(supportUrl(), "http://127.0.0.1/help");
}

}  // namespace
}  // namespace tvx
