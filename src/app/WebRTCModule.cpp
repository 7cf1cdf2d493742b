#include "app/WebRTCModule.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <utility>

#include "core/Kernel.h"

namespace tvx {

namespace {

using StampFunction = const char* (*)();
using EntryFunction = void (*)(WebRTCManagerClass*);

// The module's manager kind, or why there is none. Opened once per process and never closed: the
// managers it made, GStreamer's threads and its exit handlers run its code until the end.
struct LoadedModule {
  WebRTCManagerClass kind;
  std::string failure;
};

LoadedModule openModule(const std::filesystem::path& path) {
  // RTLD_NOW: a missing symbol shows here, as a reason, and not in the middle of a share.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror text per thread
    const char* error = ::dlerror();
    return {{}, error != nullptr ? error : path.string() + ": cannot be opened"};
  }
  auto stamp = reinterpret_cast<StampFunction>(::dlsym(handle, WEBRTC_MODULE_STAMP_SYMBOL));
  auto entry = reinterpret_cast<EntryFunction>(::dlsym(handle, WEBRTC_MODULE_ENTRY_SYMBOL));
  if (stamp == nullptr || entry == nullptr) return {{}, path.string() + ": not a tvx WebRTC module"};
  if (std::string(stamp()) != TVX_WEBRTC_MODULE_STAMP) {
    return {{}, path.string() + ": built for " + stamp() + ", this program is " + TVX_WEBRTC_MODULE_STAMP};
  }
  LoadedModule loaded;
  entry(&loaded.kind);
  if (!loaded.kind) loaded.failure = path.string() + ": the module offers no manager";
  return loaded;
}

LoadedModule findModule(const std::vector<std::filesystem::path>& candidates) {
  std::string failures;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    LoadedModule loaded = openModule(path);
    if (loaded.kind) return loaded;
    failures += (failures.empty() ? "" : "; ") + loaded.failure;
  }
  if (failures.empty()) {
    failures = std::string(WEBRTC_MODULE_FILE) + " not found in";
    for (const auto& path : candidates) failures += " " + path.parent_path().string();
  }
  return {{}, failures};
}

}  // namespace

std::vector<std::filesystem::path> webRTCModuleCandidates(const std::filesystem::path& executable) {
  if (executable.empty()) return {};
  const auto folder = executable.parent_path();
  return {folder / WEBRTC_MODULE_FILE, (folder / TVX_WEBRTC_MODULE_DIR / WEBRTC_MODULE_FILE).lexically_normal()};
}

WebRTCManagerClass webRTCModuleClass(std::vector<std::filesystem::path> candidates) {
  struct State {
    std::vector<std::filesystem::path> candidates;
    std::once_flag once;
    LoadedModule module;
  };
  auto state = std::make_shared<State>();
  state->candidates = std::move(candidates);
  return [state](LoggerCallback loggerCallback,
                 DownloadCallback downloadCallback) -> std::shared_ptr<WebRTCManagerInterface> {
    std::call_once(state->once, [&state] {
      state->module = findModule(state->candidates);
      if (!state->module.kind) {
        getLogger("tvx.webrtc")
            ->warning("No direct transfers, downloads go through HTTP only: " + state->module.failure);
      }
    });
    if (!state->module.kind) return nullptr;
    return state->module.kind(std::move(loggerCallback), std::move(downloadCallback));
  };
}

}  // namespace tvx
