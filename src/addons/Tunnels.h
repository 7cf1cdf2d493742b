// Registration of the Tunnels add-on (external tunnel programs and the tunnel configuration), built with
// -DTVX_ADDON_TUNNELS=ON. Called once by registerBuiltInAddons on the main thread, before settings are set up.
#pragma once

#if TVX_ADDON_TUNNELS
namespace tvx {
void registerTunnelsAddon();
}  // namespace tvx
#endif
