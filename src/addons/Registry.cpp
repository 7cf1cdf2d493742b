#include "addons/Registry.h"

#include "addons/API.h"
#include "addons/Contracts.h"
#include "addons/Features.h"
#include "addons/GUI.h"
#include "addons/Tunnels.h"
#include "addons/Upload.h"

namespace tvx {

namespace {

FormWindowModule& formWindowSlot() {
  static FormWindowModule module;
  return module;
}

}  // namespace

void setFormWindowModule(FormWindowModule module) { formWindowSlot() = std::move(module); }

const FormWindowModule& formWindowModule() { return formWindowSlot(); }

// Explicit calls instead of static self-registration: what a build carries is decided here, in
// one place, and nothing runs before main.
void registerBuiltInAddons() {
#if TVX_ADDON_API
  registerAPIAddon();
#endif
#if TVX_ADDON_FEATURES
  registerFeaturesAddon();
#endif
#if TVX_ADDON_UPLOAD
  registerUploadAddon();
#endif
#if TVX_ADDON_TUNNELS
  registerTunnelsAddon();
#endif
#if TVX_ADDON_GUI
  registerGUIAddon();
#endif
}

}  // namespace tvx
