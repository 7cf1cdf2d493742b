// The entry points of the tvx-webrtc module that app/WebRTCModule opens with dlopen.
#include "webrtc/WebRTCManager.h"

extern "C" {

__attribute__((visibility("default"))) const char* tvx_webrtc_module_stamp() { return TVX_WEBRTC_MODULE_STAMP; }

__attribute__((visibility("default"))) void tvx_webrtc_manager_class(tvx::WebRTCManagerClass* kind) {
  *kind = tvx::webRTCManagerClass();
}
}
