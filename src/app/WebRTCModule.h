// The WebRTC manager as a module (tvx-webrtc.so) that the program opens only when a share's
// server asks for a manager, so that GStreamer and its libraries are loaded by shares alone and
// `tvx --version` or `--help` start without them. Any thread may call these.
//
// How modules are found and opened: app/Module.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/Server.h"

namespace tvx {

// The module's file name and the C entry point it exports beside the build stamp (app/Module.h).
inline constexpr const char* WEBRTC_MODULE_FILE = "tvx-webrtc.so";
inline constexpr const char* WEBRTC_MODULE_ENTRY_SYMBOL = "tvx_webrtc_manager_class";

// Where the module is looked for, in order: beside the executable (the build tree), then the
// installed layout's library folder (PREFIX/lib/tvx for PREFIX/bin/tvx).
std::vector<std::filesystem::path> webRTCModuleCandidates(const std::filesystem::path& executable);

// A manager kind that opens the first module found among `candidates` when it first makes a
// manager and keeps it open for the life of the process. When none can be opened it logs why
// (once) and makes no manager: the share then runs with HTTP downloads only.
WebRTCManagerClass webRTCModuleClass(std::vector<std::filesystem::path> candidates);

}  // namespace tvx
