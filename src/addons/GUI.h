// Registration of the GUI add-on (the form GUI), built with -DTVX_ADDON_GUI=ON.
// Called once by registerBuiltInAddons on the main thread, before settings are set up.
#pragma once

#if TVX_ADDON_GUI
namespace tvx {
void registerGUIAddon();
}  // namespace tvx
#endif
