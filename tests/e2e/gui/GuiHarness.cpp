// tvx as the form tests run it: the program itself, plus stand-ins for the add-ons this build
// lacks that the form depends on. The form refuses to load without the Upload add-on (a
// stand-in that offers nothing is enough for peer-to-peer shares), and its account menus come
// from the Features add-on (a stand-in whose account is TVX_TEST_ACCOUNT_NAME and
// TVX_TEST_ACCOUNT_EMAIL).
#include <memory>
#include <optional>
#include <string>

#include "app/Main.h"
#include "app/WebRTCModule.h"
#include "core/Addons.h"
#include "core/Environment.h"
#include "core/Settings.h"
#include "server/Server.h"

namespace {

class TestUser : public tvx::User {
 public:
  std::optional<std::string> name() const override { return tvx::envValue("TVX_TEST_ACCOUNT_NAME"); }
  std::optional<std::string> email() const override { return tvx::envValue("TVX_TEST_ACCOUNT_EMAIL"); }
  std::optional<std::string> serialNumber() const override { return std::nullopt; }
};

class TestFeatureManager : public tvx::FeatureManagerInterface {
 public:
  const tvx::User& user() const override { return user_; }
  bool allowUpload() const override { return false; }
  std::string getUploadUnavailableMessage() const override { return "Upload is not part of the form tests"; }
  tvx::RetentionTimes getUploadRetentionTimes() const override { return tvx::RETENTION_TIMES(); }

 private:
  TestUser user_;
};

void registerStandIns() {
#if !TVX_ADDON_UPLOAD
  tvx::registerAddon({.name = tvx::ADDON_UPLOAD, .objects = {}, .load = {}});
#endif
#if !TVX_ADDON_FEATURES
  tvx::AddonDescriptor features{.name = tvx::ADDON_FEATURES, .objects = {}, .load = {}};
  features.offer(tvx::CREATE_FEATURE_MANAGER, tvx::FeatureManagerFactory([](tvx::SettingsGetter&) {
                   return std::shared_ptr<tvx::FeatureManagerInterface>(std::make_shared<TestFeatureManager>());
                 }));
  tvx::registerAddon(std::move(features));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  registerStandIns();
  tvx::setDefaultWebRTCManagerClass(tvx::webRTCModuleClass(tvx::webRTCModuleCandidates(tvx::executablePath())));
  return tvx::programMain(argc, argv);
}
