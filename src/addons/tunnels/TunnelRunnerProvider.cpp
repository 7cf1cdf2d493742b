/*
 * Reads the tunnel entries once, in the constructor, into tunnelConfigs_, writing the default file
 * first when there is none, and keeps configPath_ as the file that later writes go to. The
 * usable-tunnel list, the CLI option and getTunnelConfig all work from that loaded copy.
 * _loadConfig, _getSettings and _setPreferredTunnel read the file again on each call, so edits on
 * disk after construction reach the settings but not the entries. Loading turns every error into
 * no entries, while the write path logs and rethrows.
 */
#include "addons/tunnels/TunnelRunnerProvider.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <CLI/CLI.hpp>

#include "addons/tunnels/ExternalTunnel.h"
#include "core/Environment.h"
#include "core/PrivateFile.h"
#include "core/Settings.h"
#include "core/Storage.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

// Each provider of a run reads the file: the sharer hears of an oversized one once.
void tellTooLarge(const FileTooLarge& e) {
  // Shared by every provider in the process; a path already in the set makes insert fail and the
  // call return, so each oversized file is announced once.
  static std::mutex mutex;
  static std::set<fs::path> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(e.path()).second) return;
  }
  flushPrint("Ignoring the tunnel configuration " + e.path().string() + ": it is " +
             formatSize(static_cast<double>(e.size())) + ", and tvx reads at most " +
             formatSize(static_cast<double>(e.limit())) +
             " of it (a real one is a few KiB). tvx's own relays are used.");
}

bool onSearchPath(const std::string& binary) {
  if (SettingsGetter::hasInstance()) return SettingsGetter::getInstance().which(binary).has_value();
  return findExecutable(binary).has_value();
}

}  // namespace

TunnelRunnerProvider::TunnelRunnerProvider(std::optional<fs::path> configPath)
    : logger_(getLogger("tvx.tunnels.provider")) {
  load(std::move(configPath));
}

fs::path TunnelRunnerProvider::_getDefaultConfigPath(const std::optional<std::string>& prefer) {
  return StorageLocator::getInstance().findUserConfig(TUNNELS_CONFIG_FILE, prefer);
}

void TunnelRunnerProvider::load(std::optional<fs::path> configPath) {
  try {
    // Moving out of *configPath leaves the optional engaged, so the test further down still tells
    // whether the caller named a path.
    configPath_ = configPath ? std::move(*configPath) : _getDefaultConfigPath();
    std::error_code ec;
    // With an error code, exists reports false on failure, so a path that cannot be checked is
    // handled as missing.
    if (fs::exists(*configPath_, ec)) {
      loadFrom(*configPath_);
      return;
    }
    // A named path gets the default file at that very path; otherwise the search is repeated,
    // preferring the home location.
    const fs::path target = configPath ? *configPath_ : _getDefaultConfigPath(StorageLocator::Location::HOME);
    const TunnelsJson config = defaultTunnelsConfig();
    try {
      _saveConfig(config, target);
    } catch (const std::exception& e) {
      logger_->error(std::string("Could not create default config file: ") + e.what(), &e);
      // Without a path, later _saveConfig and _setPreferredTunnel calls have nowhere to write and
      // throw.
      configPath_.reset();
      tunnelConfigs_ = TunnelsJson::object();
      return;
    }
    configPath_ = target;
    logger_->info("Created default tunnel config at: " + target.string());
    tunnelConfigs_ = tunnelsOf(config);
    // Reads back the file just written; if that read throws, the handlers below leave no entries.
    loadFrom(target);
  } catch (const FileTooLarge& e) {
    logger_->error(std::string("Failed to load tunnel configs: ") + e.what(), &e);
    tellTooLarge(e);
    tunnelConfigs_ = TunnelsJson::object();
  } catch (const std::exception& e) {
    logger_->error(std::string("Failed to load tunnel configs: ") + e.what(), &e);
    tunnelConfigs_ = TunnelsJson::object();
  }
}

void TunnelRunnerProvider::loadFrom(const fs::path& path) {
  const TunnelsJson config = parseTunnelsConfig(readWholeFile(path, MAX_TUNNELS_CONFIG_BYTES));
  tunnelConfigs_ = tunnelsOf(config);
  // Says which file names the programs that may be run: only the storage folders are searched.
  logger_->info("Reading tunnel configurations from " + path.string());
  logger_->info("Loaded " + std::to_string(tunnelConfigs_.size()) + " tunnel configurations");
}

std::vector<std::string> TunnelRunnerProvider::getAvailableTunnels(bool includeDefault) const {
  // usableTunnels calls onSearchPath each time this runs, so binaries are looked up afresh; skip
  // reasons reach only the debug log.
  auto keys = usableTunnels(tunnelConfigs_, onSearchPath, [this](const std::string& why) { logger_->debug(why); });
  if (includeDefault) keys.emplace_back(DEFAULT_TUNNEL);
  return keys;
}

std::optional<TunnelsJson> TunnelRunnerProvider::getTunnelConfig(const std::string& key) const {
  const auto it = tunnelConfigs_.find(key);
  if (it == tunnelConfigs_.end()) return std::nullopt;
  // A copy of the entry as the file has it, without the defaults or type checks that
  // readTunnelEntry applies.
  return *it;
}

TunnelRunnerFactory TunnelRunnerProvider::getTunnelRunnerClass(TunnelRunnerFactory base) {
  return externalTunnelRunnerClass(std::move(base), std::make_shared<const TunnelRunnerProvider>(*this));
}

TunnelsJson TunnelRunnerProvider::_loadConfig(const std::optional<fs::path>& path) const {
  const std::optional<fs::path>& from = path ? path : configPath_;
  std::error_code ec;
  if (!from || !fs::exists(*from, ec)) return TunnelsJson::object();
  try {
    return parseTunnelsConfig(readWholeFile(*from, MAX_TUNNELS_CONFIG_BYTES));
  } catch (const std::exception& e) {
    logger_->error("Error loading config from " + from->string() + ": " + e.what(), &e);
    return TunnelsJson::object();
  }
}

void TunnelRunnerProvider::_saveConfig(const TunnelsJson& config, const std::optional<fs::path>& path) const {
  const std::optional<fs::path>& to = path ? path : configPath_;
  try {
    // With neither a given path nor configPath_, this error goes through the same log-and-rethrow
    // as any write failure.
    if (!to) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "no config path");
    if (to->has_parent_path()) createPrivateDirectories(to->parent_path());
    // The text is serialised before the file is touched, so a failure there leaves the old file as
    // it was.
    replaceFilePrivately(*to, serializeTunnelsConfig(config));
    logger_->info("Successfully saved config to " + to->string());
  } catch (const std::exception& e) {
    logger_->error("Failed to save config to " + (to ? to->string() : std::string("(none)")) + ": " + e.what(), &e);
    throw;
  }
}

TunnelsJson TunnelRunnerProvider::_getSettings() const { return settingsOf(_loadConfig()); }

void TunnelRunnerProvider::_setPreferredTunnel(const std::string& tunnelName) const {
  try {
    // A file that exists but cannot be read or parsed is the sharer's to mend: writing only the
    // preference back would lose everything else in it.
    TunnelsJson config = TunnelsJson::object();
    std::error_code ec;
    if (configPath_ && fs::exists(*configPath_, ec)) {
      try {
        config = parseTunnelsConfig(readWholeFile(*configPath_, MAX_TUNNELS_CONFIG_BYTES));
      } catch (const std::exception& e) {
        throw std::runtime_error("The tunnel configuration " + configPath_->string() +
                                 " could not be read, so the preferred tunnel was not saved and the file was left "
                                 "as it is: " +
                                 e.what());
      }
    }
    auto settings = config.find("settings");
    if (settings == config.end() || !settings->is_object()) {
      // A "settings" member that is not an object is replaced and its value lost; the other
      // members stay.
      config["settings"] = TunnelsJson::object();
      settings = config.find("settings");
    }
    (*settings)["preferred_tunnel"] = tunnelName;
    _saveConfig(config);
    logger_->info("Set preferred tunnel to '" + tunnelName + "' in " + (configPath_ ? configPath_->string() : ""));
  } catch (const std::exception& e) {
    logger_->error(std::string("Failed to set preferred tunnel: ") + e.what(), &e);
    throw;
  }
}

void TunnelRunnerProvider::registerCLIArguments(CLI::App& parser) const {
  // The choices are fixed when the option is registered: the tunnels usable then, plus "default"
  // last.
  const auto names = getAvailableTunnels(true);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  parser.add_option("--preferred-tunnel")
      ->description("Set preferred tunnel for future runs. Available: " + joined)
      ->type_name("{" + joined + "}")
      ->check(CLI::IsMember(names).description(""));
}

void TunnelRunnerProvider::handlePreferredTunnelSetting(const ParsedArguments& args) const {
  const auto it = args.extra.find("preferredTunnel");
  if (it == args.extra.end() || it->second.empty()) return;
  _setPreferredTunnel(it->second);
}

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(const std::optional<fs::path>& configPath) {
  return std::make_shared<TunnelRunnerProvider>(configPath);
}

}  // namespace tvx
