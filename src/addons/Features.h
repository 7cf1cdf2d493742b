// Registration of the Features add-on (account, feature manager, account commands and the service-selected relay),
// built with -DTVX_ADDON_FEATURES=ON. Called once by registerBuiltInAddons on the main thread, before settings are set
// up.
#pragma once

#if TVX_ADDON_FEATURES
namespace tvx {
void registerFeaturesAddon();
}  // namespace tvx
#endif
