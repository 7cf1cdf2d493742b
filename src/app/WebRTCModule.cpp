/*
 * Builds a WebRTC manager kind that loads its module lazily. On its first call, the returned
 * callable searches the candidate paths through openModuleEntry and asks the module's entry point
 * to fill in a manager kind. It caches that kind, or the reason there is none, in state shared by
 * every copy of the callable. Each later call reuses the cached result and either makes a manager
 * with the given callbacks or returns null.
 */
#include "app/WebRTCModule.h"

#include <memory>
#include <mutex>
#include <utility>

#include "app/Module.h"
#include "core/Kernel.h"

namespace tvx {

namespace {

using EntryFunction = void (*)(WebRTCManagerClass*);

// The module's manager kind, or why there is none.
struct LoadedModule {
  WebRTCManagerClass kind;
  std::string failure;
};

// The kind is filled only through the module's C entry point. A module whose entry leaves the kind
// empty is reported like a missing module, so callers test only `kind`.
LoadedModule findModule(const std::vector<std::filesystem::path>& candidates) {
  const ModuleEntry opened = openModuleEntry(candidates, WEBRTC_MODULE_ENTRY_SYMBOL, "WebRTC");
  if (opened.entry == nullptr) return {{}, opened.failure};
  LoadedModule loaded;
  reinterpret_cast<EntryFunction>(opened.entry)(&loaded.kind);
  if (!loaded.kind) loaded.failure = "the WebRTC module offers no manager";
  return loaded;
}

}  // namespace

std::vector<std::filesystem::path> webRTCModuleCandidates(const std::filesystem::path& executable) {
  return moduleCandidates(executable, WEBRTC_MODULE_FILE);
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
    // call_once runs the lookup and its warning a single time, even when several threads make
    // their first manager at once.
    std::call_once(state->once, [&state] {
      state->module = findModule(state->candidates);
      if (!state->module.kind) {
        getLogger("tvx.webrtc")
            ->warning("No direct transfers, downloads go through HTTP only: " + state->module.failure);
      }
    });
    // When no module was found, every call yields no manager and logs nothing further.
    if (!state->module.kind) return nullptr;
    return state->module.kind(std::move(loggerCallback), std::move(downloadCallback));
  };
}

}  // namespace tvx
