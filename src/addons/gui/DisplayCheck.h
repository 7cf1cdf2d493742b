// Whether the display the environment names really opens: the toolkit ends the process (a trap,
// "Can't create a GtkStyleContext") instead of failing when DISPLAY names a display that is not
// there, so the form asks first. Part of the window module (it links the display libraries).
//
// Threads: any; the connection is its own.
#pragma once

#include <memory>
#include <string>

namespace tvx::gui {

// A connection to the display, held until the toolkit has one of its own: an X server whose last
// client leaves resets itself (as Xvfb does), and a toolkit that connects meanwhile fails.
struct DisplayProbe {
  std::shared_ptr<void> connection;  // empty when the display does not open
  std::string failure;               // why, then
};

// Opens the display the toolkit would use. GDK_BACKEND, when it names one back end, is the only
// one tried; otherwise Wayland (WAYLAND_DISPLAY) or X11 (DISPLAY) will do.
DisplayProbe openDisplay();

}  // namespace tvx::gui
