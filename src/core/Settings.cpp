/*
 * Reads build and environment settings, keeps the process arguments, and owns the process's single
 * SettingsGetter, which lives in a function-local slot that every accessor reaches under
 * detail::singletonLock(). setupSettings reads uname, lets detectDeployment choose mode and
 * directories, and hands them to construct, which makes the instance first and only then loads the
 * add-ons. The feature manager and API handler come from factories the add-ons publish, with dummy
 * fall-backs when an add-on, its factory or the object it builds is missing.
 */
#include "core/Settings.h"

#include <sys/utsname.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/BuildSettings.h"

namespace tvx {

namespace fs = std::filesystem;

std::string supportUrl() { return envValue("TVX_SUPPORT_URL").value_or(build::SUPPORT_URL); }

std::vector<std::string> stunServers() {
  const std::string list = envSetting("TVX_STUN_SERVERS").value_or(build::STUN_SERVERS);
  std::vector<std::string> servers;
  std::size_t start = 0;
  // Using <= rather than < still visits the text after the last ';': "a; b" yields "a" then "b"
  // (start 2, end 4), and an empty list runs once on "" and returns no servers.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    if (!item.empty()) servers.push_back(item);
    start = end + 1;
  }
  return servers;
}

const std::vector<std::string>& LANGUAGES() {
  static const std::vector<std::string> languages;
  return languages;
}

const RetentionTimes& RETENTION_TIMES() {
  constexpr long long HOUR = 3600;
  constexpr long long DAY = 24 * HOUR;
  // Durations are in seconds, for example "72 hours" is 3 * 86400 = 259200.
  static const RetentionTimes times{
      {"3 hours", 3 * HOUR}, {"6 hours", 6 * HOUR}, {"12 hours", 12 * HOUR}, {"24 hours", DAY},
      {"72 hours", 3 * DAY}, {"1 week", 7 * DAY},   {"2 weeks", 14 * DAY},
  };
  return times;
}

// ---------------------------------------------------------------------------
// Process helpers
// ---------------------------------------------------------------------------
namespace {

// Function-local statics are built on first use, so the arguments can be set or read before any
// other static is ready.
std::mutex& argumentsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& storedArguments() {
  static std::vector<std::string> args;
  return args;
}

std::unique_ptr<SettingsGetter>& settingsSlot() {
  static std::unique_ptr<SettingsGetter> instance;
  return instance;
}

}  // namespace

void setProcessArguments(std::vector<std::string> args) {
  std::lock_guard lock(argumentsMutex());
  storedArguments() = std::move(args);
}

// Returns a copy, so callers walk the list without holding the lock.
std::vector<std::string> processArguments() {
  std::lock_guard lock(argumentsMutex());
  return storedArguments();
}

// ---------------------------------------------------------------------------
// SettingsGetter
// ---------------------------------------------------------------------------
SettingsGetter::SettingsGetter(ExecutionMode exeMode, std::optional<fs::path> baseDir, fs::path staticRoot,
                               std::optional<std::string> platform)
    : exeMode_(exeMode),
      baseDir_(std::move(baseDir)),
      staticRoot_(std::move(staticRoot)),
      platform_(std::move(platform)),
      logger_(getLogger("SettingsGetter")) {}

SettingsGetter& SettingsGetter::construct(ExecutionMode exeMode, std::optional<fs::path> baseDir, fs::path staticRoot,
                                          std::optional<std::string> platform) {
  SettingsGetter* created = nullptr;
  {
    std::lock_guard lock(detail::singletonLock());
    // A later call returns the existing instance and ignores its own arguments, and the add-ons
    // are not loaded again.
    if (settingsSlot()) return *settingsSlot();
    settingsSlot().reset(new SettingsGetter(exeMode, std::move(baseDir), std::move(staticRoot), std::move(platform)));
    created = settingsSlot().get();
  }
  // The add-ons load after the instance is in place: their load hooks may already ask for it.
  AddonsManager::getInstance().loadAllAddons();
  return *created;
}

SettingsGetter& SettingsGetter::getInstance() {
  std::lock_guard lock(detail::singletonLock());
  if (!settingsSlot()) throw std::logic_error("Get SettingsGetter before initialized it.");
  return *settingsSlot();
}

bool SettingsGetter::hasInstance() {
  std::lock_guard lock(detail::singletonLock());
  return static_cast<bool>(settingsSlot());
}

void SettingsGetter::destroyInstanceForTesting() {
  std::lock_guard lock(detail::singletonLock());
  settingsSlot().reset();
}

std::optional<fs::path> SettingsGetter::which(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  std::string program = name;
  // On Windows under the Cosmopolitan build, "ffmpeg" is searched as "ffmpeg.exe"; a name already
  // ending in ".exe" is kept.
  if (isRunOnCosmopolitanLibc() && isWindows() && !(program.size() >= 4 && program.ends_with(".exe")))
    program += ".exe";

  return findExecutable(program);
}

bool SettingsGetter::hasSupport(const std::string& addonName) const {
  return AddonsManager::getInstance().isAddonLoaded(addonName);
}

bool SettingsGetter::isCLIMode() const {
  const auto args = processArguments();
  // A copy of the arguments is searched, so "--cli" wins even when the GUI add-on is loaded.
  if (std::find(args.begin(), args.end(), "--cli") != args.end()) return true;
  return !hasGUISupport();
}

FeatureManagerInterface& SettingsGetter::getFeatureManager() {
  // The first result is cached for the object's life: once the dummy is chosen, the add-on is
  // never asked again.
  if (featureManager_) return *featureManager_;
  if (hasFeaturesSupport()) {
    if (auto factory = AddonsManager::getInstance().getAddonObject(CREATE_FEATURE_MANAGER)) {
      if (*factory) {
        if (auto manager = (*factory)(*this)) {
          featureManager_ = std::move(manager);
          return *featureManager_;
        }
        // Only a factory that returns null is logged; a missing or empty factory falls back
        // without a message.
        logger_->warning("Error creating FeatureManager");
      }
    }
  }
  // The fall-back is a process-wide singleton that the cache must not own.
  featureManager_ =
      std::shared_ptr<FeatureManagerInterface>(std::shared_ptr<void>(), &DummyFeatureManager::getInstance());
  return *featureManager_;
}

std::shared_ptr<APIHandlerInterface> FeatureManagerInterface::getDeviceAPIHandler() const {
  throw UnauthenticatedError("Please login first");
}

std::shared_ptr<APIHandlerInterface> SettingsGetter::getAPIHandler(const std::optional<std::string>& apiType,
                                                                   const ApiOptions& options) {
  // Nothing is cached here: each call asks the factory again, and the fall-back is a new
  // DummyAPIHandler whose requests answer "success": false.
  if (hasSupport(ADDON_API)) {
    if (auto factory = AddonsManager::getInstance().getAddonObject(CREATE_API_HANDLER)) {
      if (*factory) {
        if (auto handler = (*factory)(apiType, options)) return handler;
      }
    }
  }
  return std::make_shared<DummyAPIHandler>();
}

// ---------------------------------------------------------------------------
// setupSettings
// ---------------------------------------------------------------------------
Deployment detectDeployment(const fs::path& exe, const std::string& systemVersion) {
  // With no executable path, the working directory stands in for it, and the installed layout is
  // then never chosen.
  const fs::path exeDir = exe.empty() ? fs::current_path() : exe.parent_path();
  std::error_code ec;
  Deployment result;

  // An installed program lives in <prefix>/bin with its data files in <prefix>/share/tvx.
  const fs::path installedData = exeDir.parent_path() / build::INSTALL_DATADIR;
  // For a hypothetical /opt/x/bin/tvx the data is looked for under /opt/x; the error_code overload
  // means a failing check counts as not installed instead of throwing.
  const bool installed = !exe.empty() && exeDir.filename() == fs::path(build::INSTALL_BINDIR).filename() &&
                         fs::is_directory(installedData / DEFAULT_STATIC_ROOT, ec);
  const bool inArchive = exe.string().starts_with("/zip/");

  if (installed) {
    result.mode = ExecutionMode::EXECUTABLE;
    result.baseDir = installedData;
    result.staticRoot = result.baseDir / DEFAULT_STATIC_ROOT;
  } else if (inArchive || systemVersion.find("Cosmopolitan") != std::string::npos) {
    result.mode = ExecutionMode::COSMOPOLITAN_LIBC;
    result.baseDir = inArchive ? fs::path("/zip") : exeDir;
    result.staticRoot = result.baseDir / DEFAULT_STATIC_ROOT;
  } else {
    // Run from the build tree: the page and its assets come from the source tree.
    result.mode = ExecutionMode::DEVELOPMENT;
    result.staticRoot = build::SOURCE_STATIC_DIR;
    result.baseDir = result.staticRoot.parent_path();
  }
  return result;
}

SettingsGetter& setupSettings(const LoggerPtr& logger) {
  utsname system{};
  std::string sysname;
  std::string sysversion;
  // When uname fails, both texts stay empty: there is no platform outside Windows, and
  // Cosmopolitan can then only be recognised by the "/zip/" path.
  if (::uname(&system) == 0) {
    sysname = system.sysname;
    sysversion = system.version;
  }
  std::optional<std::string> platform;
#if defined(_WIN32)
  platform = "Windows";
#else
  if (!sysname.empty()) platform = sysname;
#endif

  const Deployment deployment = detectDeployment(executablePath(), sysversion);
  const ExecutionMode mode = deployment.mode;
  const fs::path& baseDir = deployment.baseDir;
  const fs::path& staticRoot = deployment.staticRoot;

  if (logger) {
    // The mode is logged as its enum number, 1 to 3.
    logger->debug("Execution mode " + std::to_string(static_cast<int>(mode)) + ", base directory " + baseDir.string());
  }
  // If an instance already exists, the deployment worked out here is discarded and the existing
  // instance is returned.
  return SettingsGetter::construct(mode, baseDir, staticRoot, platform);
}

}  // namespace tvx
