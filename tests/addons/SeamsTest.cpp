// The add-on seams: contract names and types, the built-in registry, and the kinds that the
// feature manager derives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "addons/Contracts.h"
#include "addons/Registry.h"
#include "server/DownloadHandler.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

class AddonSeams : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    SettingsGetter::destroyInstanceForTesting();
    clearAddonRegistryForTesting();
    AddonsManager::getInstance().reset();
  }
  static SettingsGetter& settings() {
    return SettingsGetter::construct(ExecutionMode::DEVELOPMENT, std::nullopt, DEFAULT_STATIC_ROOT, "Linux");
  }
};

// A name that points at an add-on outside the load list would never be found.
TEST(AddonContracts, EveryNameBelongsToAnAddOnOfTheLoadListAndIsUnique) {
  const std::pair<const char*, const char*> names[] = {
      {CREATE_FEATURE_MANAGER.addon, CREATE_FEATURE_MANAGER.object},
      {CREATE_API_HANDLER.addon, CREATE_API_HANDLER.object},
      {CREATE_UPLOAD_STRATEGY.addon, CREATE_UPLOAD_STRATEGY.object},
      {CREATE_TUNNEL_RUNNER_PROVIDER.addon, CREATE_TUNNEL_RUNNER_PROVIDER.object},
      {GUI_RUN.addon, GUI_RUN.object},
  };
  std::set<std::string> seen;
  for (const auto& [addon, object] : names) {
    SCOPED_TRACE(object);
    EXPECT_THAT(enabledAddons(), Contains(std::string(addon)));
    EXPECT_TRUE(seen.insert(std::string(addon) + "." + object).second);
  }
  EXPECT_EQ(enabledAddons(), (std::vector<std::string>{"API", "Features", "Upload", "Tunnels", "GUI"}));
}

TEST_F(AddonSeams, OfferedObjectsComeBackWithTheirTypeOnlyFromALoadedAddOn) {
  int runs = 0;
  AddonDescriptor gui{ADDON_GUI, {}, nullptr};
  gui.offer(GUI_RUN, GUIRun([&](const ShareFlow& share) {
              ++runs;
              return share(ParsedArguments{});
            }));
  registerAddon(std::move(gui));

  // Registered but not loaded yet: nothing.
  EXPECT_EQ(AddonsManager::getInstance().getAddonObject(GUI_RUN), std::nullopt);
  ASSERT_TRUE(AddonsManager::getInstance().loadAddon(ADDON_GUI));
  const auto run = AddonsManager::getInstance().getAddonObject(GUI_RUN);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)([](const ParsedArguments&) { return 7; }), 7);
  EXPECT_EQ(runs, 1);

  // An object under the right name with another type counts as missing, not as a crash.
  registerAddon({ADDON_UPLOAD, {{CREATE_UPLOAD_STRATEGY.object, std::string("not a factory")}}, nullptr});
  ASSERT_TRUE(AddonsManager::getInstance().loadAddon(ADDON_UPLOAD));
  EXPECT_EQ(AddonsManager::getInstance().getAddonObject(CREATE_UPLOAD_STRATEGY), std::nullopt);
}

TEST(AddonContracts, AnObjectIsOfferedOnlyByItsOwnAddOn) {
  AddonDescriptor api{ADDON_API, {}, nullptr};
  EXPECT_THROW(api.offer(GUI_RUN, GUIRun{}), std::logic_error);
  EXPECT_TRUE(api.objects.empty());
}

// This tree builds none of the add-ons: the program must come up on the core's fall-backs.
TEST_F(AddonSeams, WithoutBuiltAddOnsTheCoreRunsOnItsFallBacks) {
  registerBuiltInAddons();
#if !TVX_ADDON_API && !TVX_ADDON_FEATURES && !TVX_ADDON_UPLOAD && !TVX_ADDON_TUNNELS && !TVX_ADDON_GUI
  for (const auto& name : enabledAddons()) EXPECT_EQ(findRegisteredAddon(name), nullptr) << name;
  auto& s = settings();
  EXPECT_TRUE(AddonsManager::getInstance().getLoadedAddons().empty());
  EXPECT_THAT(AddonsManager::getInstance().getFailedAddons(),
              Contains(Pair(std::string(ADDON_FEATURES), "addon not compiled in")));
  EXPECT_EQ(&s.getFeatureManager(), &DummyFeatureManager::getInstance());
  EXPECT_EQ(s.getAPIHandler()->get("api/anything")["success"], false);
  EXPECT_TRUE(s.isCLIMode());
#else
  GTEST_SKIP() << "this build carries add-ons";
#endif
}

// A kind that records which layer made the object, so derivation can be seen from outside.
TunnelRunnerFactory taggedRunnerKind(std::vector<std::string>& made, std::string tag) {
  return [&made, tag](std::uint64_t) -> std::unique_ptr<TunnelRunner> {
    made.push_back(tag);
    return nullptr;
  };
}

TEST(FeatureManagerKinds, TheFallBackHandsBackTheKindItIsGiven) {
  const auto& features = DummyFeatureManager::getInstance();
  std::vector<std::string> made;
  features.getTunnelRunnerClass(taggedRunnerKind(made, "base"))(1);
  EXPECT_THAT(made, ElementsAre("base"));

  const DownloadHandlerClass handlerKind = [](Server&, Connection&) -> std::unique_ptr<DownloadHandler> {
    return nullptr;
  };
  EXPECT_TRUE(features.getDownloadHandlerClass(handlerKind));
  int managers = 0;
  const WebRTCManagerClass managerKind = [&](LoggerCallback, DownloadCallback) {
    ++managers;
    return std::shared_ptr<WebRTCManagerInterface>();
  };
  features.getWebRTCManagerClass(managerKind)({}, {});
  EXPECT_EQ(managers, 1);
  // An absent kind stays absent (the server then takes its own default).
  EXPECT_FALSE(features.getDownloadHandlerClass({}));
  EXPECT_FALSE(features.getWebRTCManagerClass({}));
}

// What a Features add-on does: derive a runner kind that falls back to the one it was given.
class DerivingFeatureManager : public FeatureManagerInterface {
 public:
  const User& user() const override { return user_; }
  bool allowUpload() const override { return true; }
  std::string getUploadUnavailableMessage() const override { return {}; }
  RetentionTimes getUploadRetentionTimes() const override { return RETENTION_TIMES(); }
  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) const override {
    return [this, base](std::uint64_t size) {
      made->push_back("derived");
      return base(size);
    };
  }
  std::vector<std::string>* made = nullptr;

 private:
  DummyUser user_;
};

TEST_F(AddonSeams, AFeaturesAddOnDerivesKindsThroughTheSettings) {
  std::vector<std::string> made;
  auto manager = std::make_shared<DerivingFeatureManager>();
  manager->made = &made;
  AddonDescriptor features{ADDON_FEATURES, {}, nullptr};
  features.offer(CREATE_FEATURE_MANAGER, FeatureManagerFactory([manager](SettingsGetter&) { return manager; }));
  registerAddon(std::move(features));

  auto& s = settings();
  ASSERT_TRUE(s.hasFeaturesSupport());
  s.getFeatureManager().getTunnelRunnerClass(taggedRunnerKind(made, "base"))(1);
  EXPECT_THAT(made, ElementsAre("derived", "base"));
}

}  // namespace
}  // namespace tvx
