// Registration of the API add-on (the service API client), built with -DTVX_ADDON_API=ON.
// Called once by registerBuiltInAddons on the main thread, before settings are set up.
#pragma once

#if TVX_ADDON_API
namespace tvx {
void registerAPIAddon();
}  // namespace tvx
#endif
