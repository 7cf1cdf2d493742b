// The process-wide settings object, shared constants, fall-back objects and API error types.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Addons.h"
#include "core/CancelToken.h"
#include "core/Environment.h"
#include "core/Kernel.h"
#include "core/Kinds.h"

namespace tvx {

enum class ExecutionMode { DEVELOPMENT = 1, COSMOPOLITAN_LIBC = 2, EXECUTABLE = 3 };

inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
inline constexpr int UID_LEN = 8;
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "tvx";
std::string supportUrl();  // SUPPORT_URL: build setting, TVX_SUPPORT_URL overrides
// "stun:host:port" URLs from STUN_SERVERS (';'-separated, blanks around items dropped);
// TVX_STUN_SERVERS overrides, and set but empty it means no STUN servers at all.
std::vector<std::string> stunServers();
const std::vector<std::string>& LANGUAGES();  // empty: the GUI is English only

// Label and duration in seconds, in the order of the choices everywhere.
using RetentionTimes = std::vector<std::pair<std::string, long long>>;
const RetentionTimes& RETENTION_TIMES();

// ---------------------------------------------------------------------------
// API error types
// ---------------------------------------------------------------------------
class APIError : public std::runtime_error {
 public:
  explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                    std::optional<std::string> response = std::nullopt)
      : std::runtime_error(message), statusCode(statusCode), response(std::move(response)) {}
  std::optional<int> statusCode;
  std::optional<std::string> response;
};
class UnauthenticatedError : public APIError {
 public:
  using APIError::APIError;
};
class UnauthorizedError : public APIError {
 public:
  using APIError::APIError;
};

// ---------------------------------------------------------------------------
// Feature manager and API handler, with their fall-backs
// ---------------------------------------------------------------------------
class User {
 public:
  virtual ~User() = default;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> email() const = 0;
  virtual std::optional<std::string> serialNumber() const = 0;
};

class DummyUser : public User {
 public:
  std::optional<std::string> name() const override { return std::nullopt; }
  std::optional<std::string> email() const override { return std::nullopt; }
  std::optional<std::string> serialNumber() const override { return std::nullopt; }
};

class APIHandlerInterface;

class FeatureManagerInterface {
 public:
  virtual ~FeatureManagerInterface() = default;
  virtual const User& user() const = 0;
  // The device-signed API handler of the logged-in device, for the upload. Throws
  // UnauthenticatedError when no device is logged in (always, for a manager without logins) and
  // the authorisation's errors when the service refuses the device.
  virtual std::shared_ptr<APIHandlerInterface> getDeviceAPIHandler() const;
  virtual bool allowUpload() const = 0;
  virtual std::string getUploadUnavailableMessage() const = 0;
  virtual RetentionTimes getUploadRetentionTimes() const = 0;

  // Run-time derivation of the kinds a share uses (core/Kinds.h): each takes the kind the share
  // holds and returns the kind to use instead, one that can stand in for it (it derives from it,
  // or is it). The share flow asks only when the Features add-on is loaded.
  virtual TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) const { return base; }
  virtual DownloadHandlerClass getDownloadHandlerClass(DownloadHandlerClass base) const { return base; }
  virtual WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass base) const { return base; }
};

class DummyFeatureManager : public FeatureManagerInterface, public Singleton<DummyFeatureManager> {
  friend class Singleton<DummyFeatureManager>;

 public:
  const User& user() const override { return user_; }
  bool allowUpload() const override { return false; }
  std::string getUploadUnavailableMessage() const override { return "Features not available"; }
  RetentionTimes getUploadRetentionTimes() const override { return RETENTION_TIMES(); }

 protected:
  DummyFeatureManager() = default;

 private:
  DummyUser user_;
};

using ApiOptions = std::map<std::string, nlohmann::json>;

class APIHandlerInterface {
 public:
  virtual ~APIHandlerInterface() = default;
  virtual std::string getServerURL() const = 0;
  virtual nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nullptr,
                             const ApiOptions& options = {}) = 0;
  virtual nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nullptr,
                              const nlohmann::json& json = nullptr, const ApiOptions& options = {}) = 0;
  virtual nlohmann::json put(const std::string& endpoint, const nlohmann::json& data = nullptr,
                             const ApiOptions& options = {}) = 0;
  // Requests made after this call give up as soon as `token` is cancelled (the real handlers then
  // raise net::CancelledError), so that Ctrl+C need not wait out a request's time-out. Call it
  // before the handler is shared with other threads. Handlers that send nothing ignore it.
  virtual void cancelWith(CancelToken /*token*/) {}
};

class DummyAPIHandler : public APIHandlerInterface {
 public:
  std::string getServerURL() const override { return "http://127.0.0.1"; }
  nlohmann::json get(const std::string&, const nlohmann::json&, const ApiOptions&) override { return answer(); }
  nlohmann::json post(const std::string&, const nlohmann::json&, const nlohmann::json&, const ApiOptions&) override {
    return answer();
  }
  nlohmann::json put(const std::string&, const nlohmann::json&, const ApiOptions&) override { return answer(); }

 private:
  static nlohmann::json answer() {
    return {{"success", false}, {"message", "Dummy API handler - no real requests made"}};
  }
};

// The factories that settings ask add-ons for (addons/Contracts.h lists them with the others).
class SettingsGetter;
using FeatureManagerFactory = std::function<std::shared_ptr<FeatureManagerInterface>(SettingsGetter&)>;
using APIHandlerFactory =
    std::function<std::shared_ptr<APIHandlerInterface>(const std::optional<std::string>& apiType, const ApiOptions&)>;
inline constexpr AddonObjectName<FeatureManagerFactory> CREATE_FEATURE_MANAGER{ADDON_FEATURES, "createFeatureManager"};
inline constexpr AddonObjectName<APIHandlerFactory> CREATE_API_HANDLER{ADDON_API, "createAPIHandler"};

// ---------------------------------------------------------------------------
// SettingsGetter
// ---------------------------------------------------------------------------
class SettingsGetter {
 public:
  // Constructs the one instance (loads the add-ons). Later calls return the existing one.
  static SettingsGetter& construct(ExecutionMode exeMode = ExecutionMode::DEVELOPMENT,
                                   std::optional<std::filesystem::path> baseDir = std::nullopt,
                                   std::filesystem::path staticRoot = DEFAULT_STATIC_ROOT,
                                   std::optional<std::string> platform = std::nullopt);
  // Throws std::logic_error "Get SettingsGetter before initialized it." before construct().
  static SettingsGetter& getInstance();
  static bool hasInstance();
  static void destroyInstanceForTesting();

  ExecutionMode exeMode() const { return exeMode_; }
  const std::optional<std::filesystem::path>& baseDir() const { return baseDir_; }
  const std::filesystem::path& staticRoot() const { return staticRoot_; }
  const std::optional<std::string>& platform() const { return platform_; }

  bool isRunOnExecutable() const { return exeMode_ == ExecutionMode::EXECUTABLE; }
  bool isRunOnCosmopolitanLibc() const { return exeMode_ == ExecutionMode::COSMOPOLITAN_LIBC; }
  bool isRunOnDevelopment() const { return exeMode_ == ExecutionMode::DEVELOPMENT; }
  bool isWindows() const { return platform_ == "Windows"; }
  bool isLinux() const { return platform_ == "Linux"; }
  bool isDarwin() const { return platform_ == "Darwin"; }

  std::optional<std::filesystem::path> which(const std::string& name) const;
  bool hasSupport(const std::string& addonName) const;
  bool hasGUISupport() const { return hasSupport(ADDON_GUI); }
  bool hasUploadSupport() const { return hasSupport(ADDON_UPLOAD); }
  bool hasFeaturesSupport() const { return hasSupport(ADDON_FEATURES); }
  bool hasTunnelsSupport() const { return hasSupport(ADDON_TUNNELS); }
  // "--cli" among the process arguments (as the command line may have rewritten them), else no GUI add-on.
  bool isCLIMode() const;

  FeatureManagerInterface& getFeatureManager();
  std::shared_ptr<APIHandlerInterface> getAPIHandler(const std::optional<std::string>& apiType = std::nullopt,
                                                     const ApiOptions& options = {});

 private:
  SettingsGetter(ExecutionMode exeMode, std::optional<std::filesystem::path> baseDir, std::filesystem::path staticRoot,
                 std::optional<std::string> platform);

  ExecutionMode exeMode_;
  std::optional<std::filesystem::path> baseDir_;
  std::filesystem::path staticRoot_;
  std::optional<std::string> platform_;
  std::shared_ptr<FeatureManagerInterface> featureManager_;
  LoggerPtr logger_;
};

// Where the program's own files are, judged from its executable path and the system's version
// text (uname). setupSettings uses it for this process.
struct Deployment {
  ExecutionMode mode = ExecutionMode::DEVELOPMENT;
  std::filesystem::path baseDir;
  std::filesystem::path staticRoot;
};
Deployment detectDeployment(const std::filesystem::path& executable, const std::string& systemVersion);

// Chooses mode and directories for this process (installed program: EXECUTABLE with the data
// directory under the prefix; build tree: DEVELOPMENT with the source tree's static/).
SettingsGetter& setupSettings(const LoggerPtr& logger);

// The process's argument list as the command line may have rewritten it (the "share" retry
// inserts an argument). The entry point sets it; isCLIMode reads it.
void setProcessArguments(std::vector<std::string> args);
std::vector<std::string> processArguments();

}  // namespace tvx
