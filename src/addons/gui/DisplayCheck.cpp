/*
 * Opens a connection to the display the toolkit would use, trying Wayland before X11 when both are
 * allowed, and hands it back as a type-erased shared pointer whose deleter closes it. When nothing
 * opens, the pointer is empty and the message names the display or back end that failed.
 */
#include "addons/gui/DisplayCheck.h"

#include <X11/Xlib.h>
#include <wayland-client.h>

#include "core/Environment.h"

namespace tvx::gui {

namespace {

std::shared_ptr<void> openX11() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return {display, [](void* opened) { XCloseDisplay(static_cast<Display*>(opened)); }};
}

std::shared_ptr<void> openWayland() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return nullptr;
  return {display, [](void* opened) { wl_display_disconnect(static_cast<wl_display*>(opened)); }};
}

}  // namespace

DisplayProbe openDisplay() {
  const std::string backend = envValue("GDK_BACKEND").value_or("");
  const auto x11 = envValue("DISPLAY");
  const auto wayland = envValue("WAYLAND_DISPLAY");
  // GDK_BACKEND "wayland" rules out X11 and "x11" rules out Wayland; any other value, or none,
  // leaves both, each only if its variable is set.
  const bool tryX11 = backend != "wayland" && x11;
  const bool tryWayland = backend != "x11" && wayland;
  if (tryWayland) {
    if (auto opened = openWayland()) return {opened, {}};
  }
  if (tryX11) {
    if (auto opened = openX11()) return {opened, {}};
  }
  if (tryWayland && tryX11)
    return {nullptr, "neither the Wayland display " + *wayland + " nor the X display " + *x11 + " opens"};
  if (tryWayland) return {nullptr, "the Wayland display " + *wayland + " does not open"};
  if (tryX11) return {nullptr, "the X display " + *x11 + " does not open"};
  // Neither back end had its variable set, e.g. GDK_BACKEND=x11 with no DISPLAY.
  return {nullptr, "no display for the back end " + backend};
}

}  // namespace tvx::gui
