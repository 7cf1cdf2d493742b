// The toolkit's application around the form: start-up, the form window, the main loop, and an
// orderly end on SIGINT or SIGTERM (which end the child run with the window).
//
// Threads: the main thread; once per process.
#pragma once

#include "addons/gui/FormFrame.h"
#include "addons/gui/FormParser.h"

namespace tvx::gui {

// Shows the form until its window is closed. Returns 0, or 1 with a message when the toolkit
// cannot start (no display it can open).
int showFormWindow(const FormParser& parser, FormWindowSettings settings);

}  // namespace tvx::gui
