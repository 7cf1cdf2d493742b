// The "Features" add-on: offers createFeatureManager to the settings, and on load adds the account
// commands to the command line and handles a run that names one.
#include "addons/Features.h"
#include "addons/features/AccountCommands.h"
#include "addons/features/FeatureManager.h"
#include "core/Addons.h"

namespace tvx {
namespace {

void load() {
  TVXEvent::cliArgumentsCommandsRegister().subscribe(makeObserver([](Kwargs& kwargs) {
    const bool gui = SettingsGetter::hasInstance() && SettingsGetter::getInstance().hasGUISupport();
    registerAuthCommands(kwargPointer<CommandRegistry>(kwargs, "commandRegistry"), gui);
  }));
  TVXEvent::cliArgumentsStore().subscribe(makeObserver([](Kwargs& kwargs) {
    auto* args = kwargPointer<ParsedArguments>(kwargs, "args");
    auto* policy = kwargPointer<ArgPolicy>(kwargs, "argPolicy");
    if (args != nullptr && policy != nullptr) handleAuthCommands(*args, *policy);
  }));
}

}  // namespace

void registerFeaturesAddon() {
  AddonDescriptor addon{.name = ADDON_FEATURES, .objects = {}, .load = load};
  addon.offer(CREATE_FEATURE_MANAGER, FeatureManagerFactory(createFeatureManager));
  registerAddon(std::move(addon));
}

}  // namespace tvx
