// The toolkit's application around the form: start-up, the form window, the main loop, and an
// orderly end on SIGINT or SIGTERM (which end the child run with the window). It is the entry of
// the form's window module (tvx-gui.so), which the program opens only when the form is shown, so
// that the toolkit's libraries are loaded by the form alone (app/FormWindowModule.h).
//
// Threads: the main thread; once per process.
#pragma once

#include "addons/gui/FormParser.h"
#include "addons/gui/FormSettings.h"

namespace tvx::gui {

// The module's file name and the C entry point it exports beside the build stamp: it fills in a
// FormWindowFunction.
inline constexpr const char* FORM_WINDOW_MODULE_FILE = "tvx-gui.so";
inline constexpr const char* FORM_WINDOW_ENTRY_SYMBOL = "tvx_gui_form_window";
using FormWindowFunction = int (*)(const FormParser& parser, const FormWindowSettings& settings);

// Shows the form until its window is closed and returns 0 (1 when the window could not be
// made). Throws AddonUnavailable when the
// display cannot be opened or the toolkit cannot start; nothing of the toolkit has run then.
int showFormWindow(const FormParser& parser, const FormWindowSettings& settings);

}  // namespace tvx::gui
