// What the add-ons offer by name, and the C++ type of each: the contract between the program and
// its add-ons "API", "Features", "Upload", "Tunnels" and "GUI" (loaded in that order). An add-on
// offers an object with AddonDescriptor::offer(NAME, object); the program looks it up with
// AddonsManager::getAddonObject(NAME), which gives nullopt when the add-on is missing, lacks the
// object or holds it with another type. The program then uses its fall-back.
//
//   name                           add-on.object                          type
//   CREATE_FEATURE_MANAGER         Features.createFeatureManager          FeatureManagerFactory (core/Settings.h)
//   CREATE_API_HANDLER             API.createAPIHandler                   APIHandlerFactory (core/Settings.h)
//   CREATE_UPLOAD_STRATEGY         Upload.createUploadStrategy            UploadStrategyFactory
//   CREATE_TUNNEL_RUNNER_PROVIDER  Tunnels.createTunnelRunnerProvider     TunnelRunnerProviderFactory
//   GUI_RUN                        GUI.run                                GUIRun
//
// The program gives the GUI add-on its window the other way round: setFormWindowModule (below).
//
// The first two live in core because the settings object itself looks them up. The kinds that
// add-ons derive at run time (core/Kinds.h) pass through FeatureManagerInterface's
// get*Class and TunnelRunnerProviderInterface::getTunnelRunnerClass.
//
// Threads: the share flow calls these objects on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Addons.h"
#include "core/Arguments.h"
#include "core/Kinds.h"
#include "core/Settings.h"

namespace tvx {

// ---------------------------------------------------------------------------
// Upload: strategies that store the file with the service.
// ---------------------------------------------------------------------------

// What one strategy's execute gives. A pull upload's request handler updates it while the server
// runs, so it is shared; a pull's execute succeeds once the service accepted the announcement,
// and only the link, set when the service reported the file ready, says that it was stored.
struct UploadResult {
  bool success = false;
  std::optional<std::string> link;      // the service's link to the stored file
  std::optional<std::string> message;   // why it failed
  DownloadHandlerClass requestHandler;  // pull: the handler kind that serves the service's download
};

class UploadStrategy {
 public:
  virtual ~UploadStrategy() = default;
  // Whether the strategy needs the local server and a tunnel (the service pulls the file).
  virtual bool requireServer() const = 0;
  // The announcement; an answer object with "success" and "message" (also on failure).
  virtual nlohmann::json tell(const std::string& uid, const std::string& filePath, const std::string& retention,
                              const std::optional<std::string>& link) = 0;
  virtual std::shared_ptr<UploadResult> execute(const nlohmann::json& announcement, const std::string& filePath) = 0;
  // Tells the user where the stored file is.
  virtual void publish(const UploadResult& result) = 0;
  // The strategy to try next, or nullptr.
  virtual std::unique_ptr<UploadStrategy> createFallbackStrategy() = 0;
  // Ends the strategy's work in progress (requests, waits) soon, from any thread: Ctrl+C. The
  // call that was running then returns a failure.
  virtual void cancel() {}
};

// (account serial, preferred mode); UPLOAD_METHOD overrides the mode. Throws when no device is
// logged in.
using UploadStrategyFactory = std::function<std::unique_ptr<UploadStrategy>(
    const std::optional<std::string>& serialNumber, const std::optional<std::string>& preferredMode)>;
inline constexpr AddonObjectName<UploadStrategyFactory> CREATE_UPLOAD_STRATEGY{ADDON_UPLOAD, "createUploadStrategy"};

// ---------------------------------------------------------------------------
// Tunnels: external tunnel programs chosen by the user's tunnel configuration.
// ---------------------------------------------------------------------------
class TunnelRunnerProviderInterface {
 public:
  virtual ~TunnelRunnerProviderInterface() = default;
  // The runner kind that honours the user's configuration, derived from `base` (which stays the
  // fall-back of every runner it makes). Throws when the configuration is unusable.
  virtual TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) = 0;
};

// The configuration file's path, or nullopt for the usual place.
using TunnelRunnerProviderFactory = std::function<std::unique_ptr<TunnelRunnerProviderInterface>(
    const std::optional<std::filesystem::path>& configPath)>;
inline constexpr AddonObjectName<TunnelRunnerProviderFactory> CREATE_TUNNEL_RUNNER_PROVIDER{
    ADDON_TUNNELS, "createTunnelRunnerProvider"};

// ---------------------------------------------------------------------------
// GUI: the form window.
// ---------------------------------------------------------------------------

namespace gui {
class FormParser;
struct FormWindowSettings;
}  // namespace gui

// The form's window lives in a module of its own (the toolkit and its hundred-odd libraries),
// which the program opens only when the form is first shown. The program hands it to the add-on
// with setFormWindowModule before the add-ons load; the add-on's load hook asks `unavailable`.
struct FormWindowModule {
  // Why the window cannot be shown, found without opening the module: it is not there, or an
  // earlier attempt to open it or its display failed. nullopt when it may be shown.
  std::function<std::optional<std::string>()> unavailable;
  // Shows the form until it is closed; returns the exit status. Throws AddonUnavailable when the
  // module or the display cannot be opened (and `unavailable` says so from then on).
  std::function<int(const gui::FormParser& parser, const gui::FormWindowSettings& settings)> show;
};
// Main thread, before the add-ons load.
void setFormWindowModule(FormWindowModule module);
// Empty members when the program set none.
const FormWindowModule& formWindowModule();

// The share flow that a run ends in (processFileSharing); returns the exit status.
using ShareFlow = std::function<int(const ParsedArguments& args)>;
// Shows the form and runs `share` with the form's values; returns the exit status.
using GUIRun = std::function<int(const ShareFlow& share)>;
inline constexpr AddonObjectName<GUIRun> GUI_RUN{ADDON_GUI, "run"};

}  // namespace tvx
