// The Tunnels add-on's provider: reads the tunnel configuration file, tells which configured
// tunnels this machine can use, keeps the user's preferred tunnel in the file (the share option
// --preferred-tunnel) and makes the runner kind that starts the chosen tunnel (ExternalTunnel.h).
//
// Where the file is: the first "tunnels.json" in the TVX_STORAGE_LOCATION directory, the home
// storage directory (~/.talvero) or the platform one (~/.config/talvero); when there is none, a
// default file is written to the override directory or the home one. A "tunnels.json" in the
// working directory is never read: the file names programs to run, and sharing a file from a
// folder someone else filled (an unpacked archive) must not run what that folder names.
//
// Typical use (the share flow, through the add-on's createTunnelRunnerProvider):
//   TunnelRunnerProvider provider;                              // loads or creates the file
//   TunnelRunnerFactory kind = provider.getTunnelRunnerClass(base);
//
// Errors: loading never throws (a missing or broken file leaves no entries, logged; a file over
// MAX_TUNNELS_CONFIG_BYTES is not read at all, and the sharer is told once per run); _saveConfig
// and _setPreferredTunnel log and pass on std::system_error / std::filesystem::filesystem_error.
//
// Threads: the main thread, before the tunnel starts. The file is read and written without
// locking; each write replaces the whole file at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/Contracts.h"
#include "addons/tunnels/TunnelConfig.h"
#include "core/Arguments.h"
#include "core/Kernel.h"

namespace CLI {
class App;
}

namespace tvx {

class TunnelRunnerProvider : public TunnelRunnerProviderInterface {
 public:
  // Loads the entries from `configPath`, else from the usual place, creating the default file
  // there when there is none.
  explicit TunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt);

  // The path of "tunnels.json" by the search above; `prefer` is a StorageLocator::Location.
  static std::filesystem::path _getDefaultConfigPath(const std::optional<std::string>& prefer = std::nullopt);

  // Keys of the usable tunnels in file order, "default" last when asked for.
  std::vector<std::string> getAvailableTunnels(bool includeDefault = false) const;
  std::optional<TunnelsJson> getTunnelConfig(const std::string& key) const;
  // An ExternalTunnelRunner kind over `base`, bound to a copy of this provider (the kind may
  // outlive it).
  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) override;

  // The whole file; empty when there is none or it cannot be read (logged).
  TunnelsJson _loadConfig(const std::optional<std::filesystem::path>& path = std::nullopt) const;
  // Replaces the whole file, making its folder first. Logs and throws on failure.
  void _saveConfig(const TunnelsJson& config, const std::optional<std::filesystem::path>& path = std::nullopt) const;
  // The file's "settings", read afresh; empty when there are none.
  TunnelsJson _getSettings() const;
  // Writes "preferred_tunnel" into the file and leaves everything else as it was. Logs and throws.
  void _setPreferredTunnel(const std::string& tunnelName) const;

  // Adds --preferred-tunnel to the share command, its values limited to the usable tunnels and
  // "default".
  void registerCLIArguments(CLI::App& parser) const;
  // Stores --preferred-tunnel when it was given.
  void handlePreferredTunnelSetting(const ParsedArguments& args) const;

  const std::optional<std::filesystem::path>& configPath() const { return configPath_; }
  const TunnelsJson& tunnelConfigs() const { return tunnelConfigs_; }

 private:
  void load(std::optional<std::filesystem::path> configPath);
  void loadFrom(const std::filesystem::path& path);

  std::optional<std::filesystem::path> configPath_;
  TunnelsJson tunnelConfigs_ = TunnelsJson::object();
  LoggerPtr logger_;
};

// Makes a provider (the add-on's createTunnelRunnerProvider).
std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    const std::optional<std::filesystem::path>& configPath = std::nullopt);

}  // namespace tvx
