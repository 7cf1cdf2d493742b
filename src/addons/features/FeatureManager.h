// The account as the rest of the program sees it: FeatureManager finds the stored login on first
// use (never at start-up: `tvx --version` sends and decrypts nothing), keeps the account record,
// runs the account commands (login, logout, status), hands out the device-signed API client, and
// derives the kinds a share uses: the relay the service selects, and the download handler and
// WebRTC manager that report downloads (UsageReports.h).
//
// Typical use:
//   auto& features = FeatureManager::construct();            // what createFeatureManager does
//   if (features.user().serialNumber()) ...                   // the stored login, looked up now
//   auto api = features.getDeviceAPIHandler();                // throws without a login
//
// Errors:
//   getDeviceAPIHandler: std::runtime_error "You need to use this feature after login. (Please run
//     tvx login)" without a login, "Authorize failed! Please try login again." when the service
//     refuses the device; errors of AuthenticationManager::authorize pass on.
//   login, logout, getStatus: what the authentication manager and the credential store raise.
//   A stored login that does not open, or a profile lookup that fails, is no error: the record
//   stays without an account (the failure is logged, and the lookup's told through sendException).
//
// Threads: the commands run on the main thread. The record's lazy lookups are guarded, so any
// thread may read user(); a login or logout must not run while a share reads it. The derived
// kinds may be called on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/api/AuthenticationManager.h"
#include "addons/features/UsageReports.h"
#include "core/Kernel.h"
#include "core/Settings.h"

namespace tvx {

// The account record: the serial the service issued for the account, and the profile's name and
// e-mail address; each none until known.
class AccountUser : public User {
 public:
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> email() const override { return email_; }
  std::optional<std::string> serialNumber() const override { return serialNumber_; }
  bool isRegistered() const { return name_.has_value() && email_.has_value(); }

  std::optional<std::string> serialNumber_;
  std::optional<std::string> name_;
  std::optional<std::string> email_;
};

// What the manager is made with; the defaults are the program's.
struct FeatureManagerOptions {
  std::optional<std::filesystem::path> storageDir = {};  // nullopt: the storage locator's
  std::optional<std::string> deviceId = {};              // nullopt: Device::generateId()
  // Passed on to the authentication manager the commands create (tests: the prompts, the browser).
  AuthenticationOptions authentication = {};
  ReportLimits reportLimits = {};
  std::optional<ReportSenders> reportSenders = {};  // nullopt: defaultReportSenders()
};

class FeatureManager : public FeatureManagerInterface, public Singleton<FeatureManager> {
  friend class Singleton<FeatureManager>;

 public:
  using Options = FeatureManagerOptions;

  // The record, brought up to date on first use: the stored login, then the profile.
  const User& user() const override;
  const AccountUser& account() const;
  bool isRegisteredUser() const { return account().isRegistered(); }

  std::shared_ptr<APIHandlerInterface> getDeviceAPIHandler() const override;

  // With the account add-on upload is offered; a missing login shows when the upload starts.
  bool allowUpload() const override { return true; }
  std::string getUploadUnavailableMessage() const override { return {}; }
  RetentionTimes getUploadRetentionTimes() const override { return RETENTION_TIMES(); }

  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) const override;
  DownloadHandlerClass getDownloadHandlerClass(DownloadHandlerClass base) const override;
  WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass base) const override;

  // Prints "Login successful." or "Login failed!". `interrupt`: the user's Ctrl+C (see
  // AuthenticationManager::authenticate for where it ends the login and where it raises).
  bool login(const std::optional<std::string>& email = std::nullopt, const std::string& mode = "web",
             const CancelToken& interrupt = CancelToken());
  bool logout();
  // Prints the status block; {"name", "email", "serialNumber", "registered"}. `interrupt` (the
  // user's Ctrl+C) ends the profile lookup at once with net::CancelledError.
  nlohmann::ordered_json getStatus(const CancelToken& interrupt = CancelToken());

  // The folder logins are saved in (StorageLocator::ensureUserStorageDir); std::runtime_error when
  // no storage folder can take files.
  const std::filesystem::path& storageDir() const;
  const std::string& deviceId() const;
  // The reports of this process's shares; created on first use, stopped at exit.
  const std::shared_ptr<ReportQueue>& reports() const;

 protected:
  FeatureManager() = default;
  void initialize(Options options = {});

 private:
  const AccountUser& lookUp(const CancelToken& interrupt) const;
  void resolveStoredLogin() const;                       // mutex_ held
  void loadProfile(const CancelToken& interrupt) const;  // mutex_ held
  // Where the stored login is read from and deleted: the storage folders, never the working
  // directory.
  std::filesystem::path credentialFile() const;
  void resetLookups();

  Options options_;
  LoggerPtr logger_;
  mutable std::recursive_mutex mutex_;
  mutable AccountUser user_;
  mutable bool serialNumberResolved_ = false;
  mutable bool userDataLoaded_ = false;
  mutable std::optional<std::filesystem::path> storageDir_;
  mutable std::optional<std::string> deviceId_;
  mutable AuthenticationManager* authManager_ = nullptr;  // the process-wide one, once made
  mutable std::shared_ptr<ReportQueue> reports_;
};

// The add-on's factory: the process's FeatureManager, or nullptr (after sendException) when it
// cannot be made.
std::shared_ptr<FeatureManagerInterface> createFeatureManager(SettingsGetter& settings);

}  // namespace tvx
