// The add-ons built into this program. Main thread, at start-up.
#pragma once

namespace tvx {

// Registers every add-on that this build carries (the TVX_ADDON_* options), by name, so that the
// settings object can load them. With none built the program runs on the core's fall-backs.
// Call before setupSettings; a second call registers the same add-ons again (harmless).
void registerBuiltInAddons();

}  // namespace tvx
