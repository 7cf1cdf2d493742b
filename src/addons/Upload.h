// Registration of the Upload add-on (upload strategies), built with -DTVX_ADDON_UPLOAD=ON.
// Called once by registerBuiltInAddons on the main thread, before settings are set up.
#pragma once

#if TVX_ADDON_UPLOAD
namespace tvx {
void registerUploadAddon();
}  // namespace tvx
#endif
