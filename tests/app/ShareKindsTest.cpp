// Which runner, handler and WebRTC manager kinds a share uses, as the add-ons derive them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <typeinfo>

#include "addons/Contracts.h"
#include "app/Share.h"
#include "core/Utils.h"
#include "server/DownloadHandler.h"
#include "server/Server.h"
#include "support/Capture.h"

namespace tvx {
namespace {

using ::testing::ElementsAreArray;

using Made = std::shared_ptr<std::vector<std::string>>;

// Each layer notes itself and hands over to the kind below, as a derived kind falls back to its base.
TunnelRunnerFactory layer(Made made, std::string tag, TunnelRunnerFactory base = {}) {
  // Each factory records its tag before delegating, so calling the outermost one lists every
  // layer, outermost first. For example, features over base records {"features", "base"}. The
  // innermost layer has no base and returns nullptr.
  return [made, tag, base](std::uint64_t size) -> std::unique_ptr<TunnelRunner> {
    made->push_back(tag);
    return base ? base(size) : nullptr;
  };
}

// A handler kind that does nothing; its type alone marks that the features add-on supplied the
// handler, and the test checks it through target_type.
struct DerivedHandlerKind {
  std::unique_ptr<DownloadHandler> operator()(Server&, Connection&) const { return nullptr; }
};

// A feature manager that wraps the runner and WebRTC kinds in recording layers. It replaces the
// download handler kind outright, ignoring the base it is given.
class DerivingFeatures : public FeatureManagerInterface {
 public:
  explicit DerivingFeatures(Made made) : made_(std::move(made)) {}
  const User& user() const override { return user_; }
  bool allowUpload() const override { return false; }
  std::string getUploadUnavailableMessage() const override { return {}; }
  RetentionTimes getUploadRetentionTimes() const override { return RETENTION_TIMES(); }
  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) const override {
    return layer(made_, "features", std::move(base));
  }
  DownloadHandlerClass getDownloadHandlerClass(DownloadHandlerClass) const override { return DerivedHandlerKind{}; }
  WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass base) const override {
    // It records itself and then calls the base, which is why the expected order is "features
    // manager" followed by "program manager".
    return [made = made_, base](LoggerCallback logger, DownloadCallback download) {
      made->push_back("features manager");
      return base(std::move(logger), std::move(download));
    };
  }

 private:
  Made made_;
  DummyUser user_;
};

// A tunnel-runner provider that either adds a "tunnels" layer or, when broken, throws as an
// unusable tunnel configuration would.
class Provider : public TunnelRunnerProviderInterface {
 public:
  Provider(Made made, bool broken) : made_(std::move(made)), broken_(broken) {}
  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) override {
    if (broken_) throw std::runtime_error("tunnels.json: no such tunnel");
    return layer(made_, "tunnels", std::move(base));
  }

 private:
  Made made_;
  bool broken_;
};

class ShareKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    setupKernel();
    reset();
  }
  void TearDown() override {
    // setDefaultWebRTCManagerClass sets a global default, so it is cleared here to keep later
    // tests off the recording lambda.
    setDefaultWebRTCManagerClass({});
    reset();
  }
  // Destroys the settings and empties both the registry and the manager, so each case builds on no
  // add-ons at all.
  static void reset() {
    SettingsGetter::destroyInstanceForTesting();
    clearAddonRegistryForTesting();
    AddonsManager::getInstance().reset();
  }
  enum class Tunnels { Absent, Works, Broken, NoProvider };
  // The selected add-ons are registered first, and the settings are constructed afterwards over
  // that registry.
  void withAddOns(bool features, Tunnels tunnels) {
    if (features) {
      AddonDescriptor addon{ADDON_FEATURES, {}, nullptr};
      addon.offer(CREATE_FEATURE_MANAGER, FeatureManagerFactory([made = made](SettingsGetter&) {
                    return std::make_shared<DerivingFeatures>(made);
                  }));
      registerAddon(std::move(addon));
    }
    if (tunnels != Tunnels::Absent) {
      AddonDescriptor addon{ADDON_TUNNELS, {}, nullptr};
      // NoProvider registers the tunnels add-on but offers no provider object; the cases expect
      // this to be reported like a broken configuration.
      if (tunnels != Tunnels::NoProvider) {
        addon.offer(CREATE_TUNNEL_RUNNER_PROVIDER,
                    TunnelRunnerProviderFactory([made = made, broken = tunnels == Tunnels::Broken](
                                                    const std::optional<std::filesystem::path>&) {
                      return std::make_unique<Provider>(made, broken);
                    }));
      }
      registerAddon(std::move(addon));
    }
    SettingsGetter::construct();
  }
  // Scans the captured output for the tunnel-configuration warning that the unusable cases expect.
  bool reported() const {
    for (const auto& line : printed.lines())
      if (line.find("Unable to create tunnel by your tunnel configuration.") != std::string::npos) return true;
    return false;
  }

  // Shared so that every factory copied into the add-ons appends to this same list.
  Made made = std::make_shared<std::vector<std::string>>();
  test::PrintCapture printed;
};

TEST_F(ShareKinds, RunnerKindIsDerivedByFeaturesThenByTheTunnelProvider) {
  struct Case {
    const char* name;
    bool features;
    Tunnels tunnels;
    std::vector<std::string> layers;  // outermost first
    bool reported;
  };
  // When both add-ons are present, tunnels is the outermost layer, so the provider derives from
  // the kind the features add-on already built.
  const Case cases[] = {
      {"no add-ons", false, Tunnels::Absent, {"base"}, false},
      {"features", true, Tunnels::Absent, {"features", "base"}, false},
      {"features and tunnels", true, Tunnels::Works, {"tunnels", "features", "base"}, false},
      {"tunnels alone", false, Tunnels::Works, {"tunnels", "base"}, false},
      // An unusable configuration is reported and the share goes on with the kind chosen so far.
      {"broken configuration", true, Tunnels::Broken, {"features", "base"}, true},
      {"no provider", false, Tunnels::NoProvider, {"base"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    made->clear();
    printed.clear();
    withAddOns(c.features, c.tunnels);
    // The chosen factory is built over a "base" layer and called once with size 1. Only the layers
    // it records matter; the result is nullptr.
    chooseTunnelRunnerClass(layer(made, "base"))(1);
    EXPECT_THAT(*made, ElementsAreArray(c.layers));
    EXPECT_EQ(reported(), c.reported);
  }
}

TEST_F(ShareKinds, ServerKindsAreDerivedOnlyWithTheFeaturesAddOn) {
  for (const bool features : {false, true}) {
    SCOPED_TRACE(features);
    reset();
    made->clear();
    setDefaultWebRTCManagerClass([made = made](LoggerCallback, DownloadCallback) {
      made->push_back("program manager");
      return std::shared_ptr<WebRTCManagerInterface>();
    });
    withAddOns(features, Tunnels::Absent);
    // Without the features add-on, the handler kind stays as the one passed in; with it, the kind
    // becomes DerivedHandlerKind.
    const auto kinds = chooseServerKinds(handlerClassOf<DownloadHandler>());
    EXPECT_EQ(kinds.handlerClass.target_type() == typeid(DerivedHandlerKind), features);
    ASSERT_TRUE(kinds.webRTCManagerClass);
    // The manager kind is called once, with empty callbacks, to see which layers it passes
    // through.
    kinds.webRTCManagerClass({}, {});
    if (features) {
      EXPECT_THAT(*made, ElementsAreArray({"features manager", "program manager"}));
    } else {
      EXPECT_THAT(*made, ElementsAreArray({"program manager"}));
    }
  }
}

}  // namespace
}  // namespace tvx
