/*
 * Keeps the account state in lazily filled, mutex-guarded fields: the storage folder, the device
 * identifier and the report queue are each made on first request. The record is filled in two
 * steps, resolveStoredLogin (credential file to serial number and authentication manager) and then
 * loadProfile (service lookup to name and e-mail). Each step runs once until resetLookups clears
 * its flag; login and logout call it so the next read looks up again. The recursive mutex lets a
 * lookup call storageDir and deviceId while it already holds the lock. The derived kinds wrap a
 * base factory with report hooks that share one queue.
 */
#include "addons/features/FeatureManager.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "addons/api/CredentialStore.h"
#include "addons/api/Crypto.h"
#include "addons/api/Device.h"
#include "core/ProcessExit.h"
#include "core/Storage.h"
#include "core/Utils.h"
#include "core/codec/Utf8.h"
#include "net/NetErrors.h"
#include "tunnel/EnhancedTunnelRunner.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

constexpr const char* CREDENTIAL_FILE = ".credential";
constexpr const char* LOGIN_NEEDED = "You need to use this feature after login. (Please run tvx login)";

// The queue that the exit step stops: reports under way get a short grace, then are cancelled,
// before the libraries they use are torn down.
std::weak_ptr<ReportQueue>& exitQueue() {
  // A weak reference: the exit hook never keeps the queue alive, and does nothing once the
  // manager's queue is gone.
  static std::weak_ptr<ReportQueue> queue;
  return queue;
}

void stopReportsAtExit() {
  if (auto queue = exitQueue().lock()) queue->stop(queue->limits().exitGrace);
}

// Yields a member only when it exists and is a string; a number or null under that name counts as
// absent.
std::optional<std::string> text(const nlohmann::json& answer, const char* member) {
  const auto it = answer.find(member);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void FeatureManager::initialize(Options options) {
  options_ = std::move(options);
  logger_ = getLogger("tvx.features");
  // The storage folder and the device identifier are looked up on first use, with the stored
  // login: start-up reads and writes nothing.
  storageDir_ = options_.storageDir;
  deviceId_ = options_.deviceId;
}

const fs::path& FeatureManager::storageDir() const {
  std::lock_guard lock(mutex_);
  if (!storageDir_) {
    // Never the working directory: a login kept there would be read, replaced or deleted by
    // whatever folder the user happens to run a command in.
    storageDir_ = StorageLocator::getInstance().ensureUserStorageDir();
    // An empty result means no candidate folder can take files; the message names the two places
    // that were tried.
    if (!storageDir_)
      throw std::runtime_error("No folder can keep the login: neither " +
                               StorageLocator::getInstance().homeDir().string() + " nor " +
                               StorageLocator::getInstance().platformDir().string() + " can take files");
  }
  return *storageDir_;
}

fs::path FeatureManager::credentialFile() const {
  // A storage folder given in the options wins; otherwise the storage locator decides where the
  // file is looked for.
  if (options_.storageDir) return *options_.storageDir / CREDENTIAL_FILE;
  return StorageLocator::getInstance().findUserConfig(CREDENTIAL_FILE);
}

const std::string& FeatureManager::deviceId() const {
  std::lock_guard lock(mutex_);
  // Generated on first request and then cached, so the credentials saved at login and those read
  // back later use the same identifier.
  if (!deviceId_) deviceId_ = Device::generateId();
  return *deviceId_;
}

const std::shared_ptr<ReportQueue>& FeatureManager::reports() const {
  std::lock_guard lock(mutex_);
  if (!reports_) {
    reports_ = std::make_shared<ReportQueue>(options_.reportLimits);
    static std::once_flag registered;
    // call_once registers the exit hook a single time per process; exitQueue is then pointed at
    // this queue.
    std::call_once(registered, [] { atProcessExit(ExitStage::reports, stopReportsAtExit); });
    exitQueue() = reports_;
  }
  return reports_;
}

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------
const User& FeatureManager::user() const { return account(); }

// Passes a fresh CancelToken rather than the user's Ctrl+C token.
const AccountUser& FeatureManager::account() const { return lookUp(CancelToken()); }

const AccountUser& FeatureManager::lookUp(const CancelToken& interrupt) const {
  std::lock_guard lock(mutex_);
  // Order matters: the profile lookup needs the serial number that resolving the stored login
  // sets; with no serial it marks itself done without a request.
  if (!serialNumberResolved_) resolveStoredLogin();
  if (!userDataLoaded_) loadProfile(interrupt);
  return user_;
}

void FeatureManager::resolveStoredLogin() const {
  try {
    const CredentialStore store(CryptoInterface(), storageDir(), credentialFile());
    const auto info = store.getCredentialInfo();
    // Only a stored entry that has an e-mail address is opened, and it is read with the device
    // identifier and that address.
    if (info && info->email) {
      const auto stored = store.loadCredentials(deviceId(), *info->email);
      if (stored) {
        // Copies the configured options and fills in everything the stored login carries, so the
        // authentication manager starts with the keys, the server key and the serial.
        AuthenticationOptions auth = options_.authentication;
        auth.storageDir = storageDir();
        auth.deviceId = deviceId();
        auth.email = info->email;
        auth.serverPublicKey = stored->serverPublicKey;
        auth.privateKey = stored->clientPrivateKey;
        auth.publicKey = stored->clientPublicKey;
        auth.serialNumber = stored->serialNumber;
        authManager_ = &AuthenticationManager::construct(std::move(auth));
        user_.serialNumber_ = stored->serialNumber;
      } else {
        logger_->error("[CREDENTIAL] Credential decryption failed - treating as first-time user");
      }
    }
  } catch (const std::exception& e) {
    // An unusable storage folder or file is no login, never a failed command.
    logger_->error(std::string("[CREDENTIAL] Unable to read the stored login: ") + e.what(), &e);
  }
  // Set after a failure too, so an unreadable credential file is tried once rather than on every
  // read, until resetLookups.
  serialNumberResolved_ = true;
}

void FeatureManager::loadProfile(const CancelToken& interrupt) const {
  if (!user_.serialNumber_) {
    userDataLoaded_ = true;
    return;
  }
  nlohmann::json answer;
  try {
    auto api = SettingsGetter::getInstance().getAPIHandler();
    // The request is tied to the caller's token, so Ctrl+C aborts it with net::CancelledError.
    api->cancelWith(interrupt);
    answer = api->get("user/" + *user_.serialNumber_);
  } catch (const net::CancelledError&) {
    // The user's Ctrl+C ends the command; the profile is looked up again next time.
    throw;
  } catch (const std::exception& e) {
    sendException(logger_, e);
    // A failed request becomes an answer with result false, so the block below reports it the same
    // way as a refusal from the service.
    answer = {{"result", false}, {"message", std::string("Error getting user information: ") + e.what()}};
  }
  try {
    if (answer.is_object() && answer.value("result", false) == true) {
      // Both are printed (status, the form's menu): the service's text is cleaned once, here.
      if (auto name = text(answer, "user")) user_.name_ = printable(*name);
      if (auto email = text(answer, "email")) user_.email_ = printable(*email);
    } else {
      // Without a string message member the whole answer is dumped into the report, for example
      // when the answer is not a JSON object at all.
      const auto message = answer.is_object() ? text(answer, "message") : std::nullopt;
      sendException(logger_, message.value_or(answer.dump()),
                    "Please report this issue and serial number to us by email.");
    }
  } catch (const std::exception& e) {
    sendException(logger_, e);
  }
  // Marked loaded on every outcome except cancellation, which rethrows before this point and
  // leaves the lookup to be retried.
  userDataLoaded_ = true;
}

void FeatureManager::resetLookups() {
  std::lock_guard lock(mutex_);
  serialNumberResolved_ = false;
  userDataLoaded_ = false;
}

// ---------------------------------------------------------------------------
// The API client and the derived kinds
// ---------------------------------------------------------------------------
std::shared_ptr<APIHandlerInterface> FeatureManager::getDeviceAPIHandler() const {
  const auto email = account().email();
  // Three things must all be present: a profile e-mail, an authentication manager and its private
  // key; any one missing gives the login-needed error.
  if (!email || !authManager_ || !authManager_->privateKey()) throw std::runtime_error(LOGIN_NEEDED);
  if (!authManager_->authorize(*email)) throw std::runtime_error("Authorize failed! Please try login again.");
  const auto& auth = *authManager_;
  // A missing session token, private key or server time is sent as an empty string or 0 rather
  // than left out.
  return SettingsGetter::getInstance().getAPIHandler("device", {{"sessionToken", auth.sessionToken().value_or("")},
                                                                {"deviceId", auth.publicDeviceId()},
                                                                {"privateKey", auth.privateKey().value_or("")},
                                                                {"crypto", auth.crypto().getBackendName()},
                                                                {"serverTime", auth.serverTime().value_or(0)}});
}

TunnelRunnerFactory FeatureManager::getTunnelRunnerClass(TunnelRunnerFactory base) const {
  return enhancedTunnelRunnerClass(std::move(base));
}

DownloadHandlerClass FeatureManager::getDownloadHandlerClass(DownloadHandlerClass base) const {
  // An empty base factory is returned unchanged, so no hooks wrap a kind that does not exist.
  if (!base) return base;
  return enhancedDownloadHandlerClass(std::move(base), reports(),
                                      options_.reportSenders.value_or(defaultReportSenders()));
}

WebRTCManagerClass FeatureManager::getWebRTCManagerClass(WebRTCManagerClass base) const {
  if (!base) return base;
  return enhancedWebRTCManagerClass(std::move(base), reports(),
                                    options_.reportSenders.value_or(defaultReportSenders()));
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------
bool FeatureManager::login(const std::optional<std::string>& email, const std::string& mode,
                           const CancelToken& interrupt) {
  AuthenticationOptions auth = options_.authentication;
  auth.storageDir = storageDir();
  // One device identifier per process: the login is saved under the one the lookups read with.
  auth.deviceId = deviceId();
  authManager_ = &AuthenticationManager::construct(std::move(auth));
  if (!authManager_->authenticate(email, mode, interrupt)) {
    flushPrint("Login failed!");
    return false;
  }
  flushPrint("Login successful.");
  bool resolved = false;
  bool hadAccount = false;
  {
    std::lock_guard lock(mutex_);
    resolved = serialNumberResolved_;
    hadAccount = user_.serialNumber_.has_value();
  }
  // Three cases: nothing looked up yet, so look up now with the user's token; looked up and found
  // no account, so clear the flags and let the next read find the new login; looked up with an
  // account, so the record stays as it is.
  if (resolved && !hadAccount) resetLookups();
  if (!resolved) lookUp(interrupt);
  return true;
}

bool FeatureManager::logout() {
  flushPrint("Logging out and clearing credentials");
  const CredentialStore store(CryptoInterface(), storageDir(), credentialFile());
  // Deletes the stored file; resetLookups below then makes the next read resolve the stored login
  // again.
  store.deleteCredentials();
  flushPrint("Logout successful.");
  resetLookups();
  return true;
}

nlohmann::ordered_json FeatureManager::getStatus(const CancelToken& interrupt) {
  const AccountUser& record = lookUp(interrupt);
  flushPrint("Authentication Status:");
  flushPrint("   User: " + record.name().value_or("Not logged in"));
  flushPrint("   Email: " + record.email().value_or("Not set"));
  flushPrint("   Serial: " + record.serialNumber().value_or(""));
  flushPrint(std::string("   Registered: ") + (record.isRegistered() ? "Yes" : "No"));
  nlohmann::ordered_json status;
  // An absent field prints a placeholder on screen but becomes JSON null in the returned object.
  status["name"] = record.name() ? nlohmann::ordered_json(*record.name()) : nlohmann::ordered_json();
  status["email"] = record.email() ? nlohmann::ordered_json(*record.email()) : nlohmann::ordered_json();
  status["serialNumber"] =
      record.serialNumber() ? nlohmann::ordered_json(*record.serialNumber()) : nlohmann::ordered_json();
  status["registered"] = record.isRegistered();
  return status;
}

std::shared_ptr<FeatureManagerInterface> createFeatureManager(SettingsGetter& /*settings*/) {
  try {
    // The instance lives as long as the process (a singleton): the settings' cache must not own it.
    return std::shared_ptr<FeatureManagerInterface>(std::shared_ptr<void>(), &FeatureManager::construct());
  } catch (const std::exception& e) {
    sendException(getLogger("tvx.features"), e);
    return nullptr;
  }
}

}  // namespace tvx
