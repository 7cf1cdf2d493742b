// The entry points of the tvx-webrtc module that app/WebRTCModule opens with dlopen.
#include "core/GLibLog.h"
#include "webrtc/WebRTCManager.h"

extern "C" {

__attribute__((visibility("default"))) const char* tvx_module_stamp() { return TVX_MODULE_STAMP; }

__attribute__((visibility("default"))) void tvx_webrtc_manager_class(tvx::WebRTCManagerClass* kind) {
  // Before GStreamer starts: libnice's and GLib's warnings go to the log, not to the terminal.
  tvx::routeGLibLogs();
  *kind = tvx::webRTCManagerClass();
}
}
