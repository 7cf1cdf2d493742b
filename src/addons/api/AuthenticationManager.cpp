/*
 * Logs a device in to the service and authorizes it on later runs. authenticate gets a query token
 * from an email login (or from a polled browser registration), checks an OTP in the browser or on
 * the terminal, waits through AuthPoller for the session token, verifies its claims and voucher
 * against the endorsement key, binds the device by signing the token's nonce, and saves the
 * credentials. authorize posts a payload encrypted with the server key and signed with the device
 * key, and after a 403 fetches the current server key and tries once more. AuthPoller polls on its
 * own thread; waitForResult blocks the caller in short slices until a result, an interrupt or a
 * deadline. LoginInterrupt gives the caller's cancel token to the prompts and to the API handler
 * for the length of one login.
 */
#include "addons/api/AuthenticationManager.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "addons/api/Device.h"
#include "addons/api/PasetoToken.h"
#include "core/BuildSettings.h"
#include "core/Environment.h"
#include "core/Process.h"
#include "core/Utils.h"
#include "core/codec/Blake2b.h"
#include "core/codec/Hex.h"
#include "core/codec/Percent.h"
#include "core/codec/Random.h"
#include "net/HttpClient.h"
#include "net/InputLine.h"
#include "net/NetErrors.h"

namespace tvx {

namespace {

// Every request made here passes this as its "timeout" option.
constexpr double REQUEST_TIMEOUT_SECONDS = 10;
// waitForResult checks the interrupt at least this often, because nothing in the shown code wakes
// the condition variable when the token is cancelled.
constexpr std::chrono::milliseconds WAIT_SLICE(200);
// Logs show only this many leading characters of a server key.
constexpr std::size_t KEY_PREFIX_LENGTH = 30;
const char* const INTERRUPTED = "Interrupted by the user";

LoggerPtr authLogger() { return getLogger("tvx.auth"); }

// A member that is text; anything else (absent, null, a number) counts as missing.
std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string strip(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// An empty key is logged as "None".
std::string keyPrefix(const std::string& key) { return key.empty() ? "None" : key.substr(0, KEY_PREFIX_LENGTH); }

// A JSON body with its members in the order given, sent as the text itself.
std::string orderedBody(std::initializer_list<std::pair<const char*, std::string>> members) {
  // ordered_json keeps members in insertion order, whereas nlohmann::json would sort them by name;
  // the sent text therefore follows the order of the list.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members) body[name] = value;
  return body.dump();
}

// The running login's interrupt, held by the manager (its prompts and waits) and its request
// handler until the login ends; afterwards (authorize) nothing is interrupted by it.
class LoginInterrupt {
 public:
  // The interrupt is written into the manager's field, which the stdin reader and the waits read,
  // and is given to the handler, so every request of the login can be cancelled; scoped to the
  // login, it is undone on every return or exception.
  LoginInterrupt(CancelToken& held, APIHandlerInterface& api, const CancelToken& interrupt) : held_(held), api_(api) {
    held_ = interrupt;
    api_.cancelWith(interrupt);
  }
  ~LoginInterrupt() {
    // Both the field and the handler get a default token again, so a later authorize is not
    // cancelled by the finished login's token.
    held_ = CancelToken();
    api_.cancelWith(held_);
  }
  LoginInterrupt(const LoginInterrupt&) = delete;
  LoginInterrupt& operator=(const LoginInterrupt&) = delete;

 private:
  CancelToken& held_;
  APIHandlerInterface& api_;
};

// The terminal echoed Ctrl+C as "^C" after the prompt or the last line; the failure that the
// login ends with goes on a line of its own.
void endInterruptedLine() { flushPrint(""); }

void openInSystemBrowser(const std::string& url) {
#if defined(__APPLE__)
  Process::startDetached({"open", url});
#else
  Process::startDetached({"xdg-open", url});
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// AuthPoller
// ---------------------------------------------------------------------------
AuthPoller::AuthPoller(Options options) : options_(std::move(options)), logger_(authLogger()) {}

AuthPoller::~AuthPoller() {
  // stop sets stopped_, so run exits at its next check or wake; the join still waits for a
  // pollOnce that is already running, which can take up to its request timeout.
  stop();
  if (thread_.joinable()) thread_.join();
}

void AuthPoller::start() {
  {
    std::lock_guard lock(mutex_);
    // A second start while the thread exists does nothing. stopped_ is never cleared, so a thread
    // started after stop returns at its first check.
    if (thread_.joinable()) return;
    running_ = true;
  }
  // The thread is created outside the lock; run takes the lock itself before its first check.
  thread_ = std::thread([this] { run(); });
}

void AuthPoller::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  stopped_ = true;
  changed_.notify_all();
}

void AuthPoller::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The loop ends on stop or on a result already held.
      if (!running_ || stopped_ || pollResult_) return;
    }
    // The request runs without the lock, so stop and waitForResult are not blocked while it waits
    // on the network.
    auto result = pollOnce();
    std::unique_lock lock(mutex_);
    if (result) {
      pollResult_ = std::move(result);
      changed_.notify_all();
      return;
    }
    // The predicate makes wait_for return true once stop has been called, which ends the thread;
    // otherwise it returns false after one interval and the next poll starts.
    if (changed_.wait_for(lock, options_.interval, [this] { return stopped_; })) return;
  }
}

std::optional<nlohmann::json> AuthPoller::pollOnce() {
  nlohmann::json params = {{"deviceId", options_.deviceId}, {"clientVersion", options_.clientVersion}};
  if (options_.token) params["token"] = *options_.token;
  if (options_.email) params["email"] = *options_.email;
  if (options_.session) params["session"] = *options_.session;
  // Both token and email are set only when polling after an email login; the registration poll
  // sends only the session and must also get an "email" back.
  const bool codePhase = options_.token && options_.email;
  try {
    auto answer = options_.apiHandler->get("user/authentication", params,
                                           {{"namespace", nullptr}, {"timeout", REQUEST_TIMEOUT_SECONDS}});
    // An answer without "token" means the login is not finished yet, and run polls again after the
    // interval.
    if (!answer.is_object() || !answer.contains("token")) return std::nullopt;
    if (!codePhase && !answer.contains("email")) return std::nullopt;
    return answer;
  } catch (const std::exception& e) {
    logger_->warning(std::string("[POLL-THREAD] Authentication polling error: ") + e.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> AuthPoller::waitForResult(std::optional<std::chrono::milliseconds> timeout,
                                                        const CancelToken& interrupt) {
  using Clock = std::chrono::steady_clock;
  // Without a timeout the wait lasts until a result or an interrupt.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The result is checked before the interrupt, so a result that arrives together with Ctrl+C is
    // still returned.
    if (pollResult_) return pollResult_;
    if (interrupt.cancelled()) {
      // stop takes mutex_ itself, and std::mutex is not recursive, so the lock must be released
      // first.
      lock.unlock();
      stop();
      throw net::CancelledError(INTERRUPTED);
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      lock.unlock();
      stop();
      return std::nullopt;
    }
    auto slice = std::chrono::duration_cast<Clock::duration>(WAIT_SLICE);
    // The last slice is cut to the time left: with 150 ms to the deadline it waits 150 ms instead
    // of 200.
    if (deadline) slice = std::min(slice, *deadline - now);
    // run's notify_all ends the slice early as soon as a result is stored.
    changed_.wait_for(lock, slice, [this] { return pollResult_.has_value(); });
  }
}

// ---------------------------------------------------------------------------
// AuthenticationManager
// ---------------------------------------------------------------------------
void AuthenticationManager::initialize(Options options) {
  logger_ = authLogger();
  // An explicit handler comes first, then the settings' handler when settings exist, then a
  // DefaultAPIHandler for SERVER().
  if (options.apiHandler) {
    apiHandler_ = std::move(options.apiHandler);
  } else if (SettingsGetter::hasInstance()) {
    apiHandler_ = SettingsGetter::getInstance().getAPIHandler();
  } else {
    apiHandler_ = createAPIHandler();
  }
  clientVersion_ = PUBLIC_VERSION;
  deviceId_ = options.deviceId ? *options.deviceId : Device::generateId();
  // Requests, URLs and signatures carry this BLAKE2b hash of the device ID; the raw deviceId_ goes
  // only to the credential store.
  publicDeviceId_ = blake2bHex(deviceId_, 16);
  serialNumber_ = std::move(options.serialNumber);
  email_ = std::move(options.email);
  crypto_ = CryptoInterface();
  endorsementPublicKey_ =
      options.endorsementPublicKey.value_or(envSetting("TVX_ENDORSEMENT_KEY").value_or(build::ENDORSEMENT_KEY));
  // Without a given server key, the held server key starts as the endorsement key.
  serverPublicKey_ = options.serverPublicKey.value_or(endorsementPublicKey_);
  // The stored key is tracked only when there is a credential store, and it starts as the key
  // passed in, which may be nullopt.
  if (options.storageDir) storedServerPublicKey_ = options.serverPublicKey;
  privateKey_ = std::move(options.privateKey);
  publicKey_ = std::move(options.publicKey);
  // A private key given without its public half gets the public half derived from it.
  if (privateKey_ && !publicKey_) publicKey_ = crypto_.derivePublicKeyFromPrivate(*privateKey_);
  if (options.storageDir) credentialStore_.emplace(crypto_, *options.storageDir);
  // The manager is process-wide and never moves, so the reader may look at the running login's token.
  readLine_ = options.readLine ? std::move(options.readLine)
                               : LineReader([this] { return net::readInputLine(STDIN_FILENO, interrupt_); });
  openBrowser_ = options.openBrowser ? std::move(options.openBrowser) : BrowserOpener(openInSystemBrowser);
  pollInterval_ = options.pollInterval;
  pollLimit_ = options.pollLimit;
}

DeviceCredentials AuthenticationManager::deviceCredentials() const {
  // Before a login, several of these members can be nullopt; DeviceAPIHandler's constructor
  // rejects such a set.
  return {.sessionToken = sessionToken_,
          .deviceId = publicDeviceId_,
          .privateKey = privateKey_,
          .crypto = crypto_,
          .serverTime = serverTime_};
}

nlohmann::json AuthenticationManager::tokenClaims(const std::string& token) {
  // Claims that are not an object arrive as an empty object, which callers test with empty().
  auto claims = decodePasetoV3Token(token).claims;
  return claims.is_object() ? claims : nlohmann::json::object();
}

std::optional<std::string> AuthenticationManager::prompt(const std::string& text) {
  printPrompt(text);
  // The reader returns nullopt when the input is closed.
  return readLine_();
}

bool AuthenticationManager::authenticate(const std::optional<std::string>& email, const std::string& mode,
                                         const CancelToken& interrupt) {
  // The mode is checked before the interrupt is installed or anything is sent.
  if (mode != "web" && mode != "cli")
    throw std::invalid_argument("Login mode must be 'web' or 'cli', not '" + mode + "'");
  const LoginInterrupt running(interrupt_, *apiHandler_, interrupt);
  // Guessing it would let someone else's browser claim this login.
  const std::string session = hexEncode(randomBytes(16));

  bool browserOpened = false;
  // browserOpened tells whether the registration page already opened a browser, so the OTP page
  // below is not opened twice.
  const auto started = askForEmail(email, mode, session, browserOpened);
  if (!started) return false;
  const auto& [address, queryToken] = *started;
  email_ = address;

  if (mode == "web") {
    // The address is percent-encoded because it goes into the query of the OTP page's URL.
    if (!browserOpened) _openWebBrowser("user/login/otp?email=" + percentEncodePath(address));
    flushPrint("OTP page should open automatically in browser");
    flushPrint("Please input OTP in the web page...");
  } else {
    flushPrint("[CLI-AUTH] Please check your email for OTP code");
    // In CLI mode the code typed here is checked with the service before polling for the session
    // token.
    if (!_verifyOtp(address)) return false;
  }

  try {
    // A Ctrl+C during the wait for the session token ends the login with false after the "^C" line
    // is closed.
    if (!_pollAuthentication(queryToken, address, pollLimit_)) return false;
  } catch (const net::CancelledError&) {
    endInterruptedLine();
    return false;
  }

  if (!_bindDevice()) {
    logger_->error("[" + upper(mode) + "-AUTH] Device binding failed");
    return false;
  }
  // A failure to save is only logged: the device is bound and the login still returns true.
  if (email_) {
    try {
      _saveCredentials(*email_);
    } catch (const std::exception& e) {
      logger_->error(std::string("[CREDENTIAL] [ERROR] Failed to save credentials: ") + e.what(), &e);
    }
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> AuthenticationManager::askForEmail(
    const std::optional<std::string>& email, const std::string& mode, const std::string& session, bool& browserOpened) {
  // A non-empty email skips both the browser registration and the prompt.
  if (email && !email->empty()) {
    auto token = _login(*email);
    if (!token) return std::nullopt;
    return std::pair(*email, *token);
  }

  if (mode == "web") {
    // Without an email in web mode, the registration page is opened and the poller asks by session
    // only; its answer supplies both the address and the query token.
    browserOpened = _openWebBrowser("device/register?deviceId=" + publicDeviceId_ + "&session=" + session);
    AuthPoller poller({.apiHandler = apiHandler_,
                       .deviceId = publicDeviceId_,
                       .clientVersion = clientVersion_,
                       .session = session,
                       .interval = pollInterval_});
    poller.start();
    const auto result = poller.waitForResult(pollLimit_, interrupt_);
    if (!result) return std::nullopt;
    const auto address = textMember(*result, "email");
    const auto token = textMember(*result, "token");
    // An answer whose email or token is not text ends the login like a timeout.
    if (!address || !token) return std::nullopt;
    return std::pair(*address, *token);
  }

  flushPrint(std::string("Don't have an account yet? Create one at ") +
             envSetting("TVX_REGISTER_URL").value_or(build::REGISTER_URL));
  flushPrint("Please input your email:");
  std::optional<std::string> line;
  try {
    line = prompt("Email: ");
  } catch (const net::CancelledError&) {
    endInterruptedLine();
    return std::nullopt;
  }
  // Without this, a closed input would read as an empty answer forever.
  if (!line) return std::nullopt;
  const std::string address = strip(*line);
  if (address.empty()) {
    flushPrint("Email cannot be empty");
    return std::nullopt;
  }
  auto token = _login(address);
  if (!token) return std::nullopt;
  return std::pair(address, *token);
}

bool AuthenticationManager::_openWebBrowser(const std::string& endpoint) {
  // The browser URL has no namespace segment: "{server}/user/login/otp?email=...".
  const std::string browserUrl = apiHandler_->getServerURL() + "/" + endpoint;
  try {
    openBrowser_(browserUrl);
    return true;
  } catch (const std::exception& e) {
    logger_->error(std::string("[WEB-AUTH] Failed to open browser: ") + e.what());
    flushPrint("Please manually visit: " + browserUrl);
    return false;
  }
}

std::optional<std::string> AuthenticationManager::_login(const std::string& email) {
  // email_ is set before the request, so it holds the address even when the login fails.
  email_ = email;
  // With "csrf" the handler first fetches the form page and sends its token; no namespace gives
  // the path "/user/login". An answer without a text "token" yields nullopt.
  const auto answer = apiHandler_->post("user/login", {{"email", email}}, nullptr,
                                        {{"csrf", true}, {"namespace", nullptr}, {"timeout", REQUEST_TIMEOUT_SECONDS}});
  return textMember(answer, "token");
}

bool AuthenticationManager::_verifyOtp(const std::string& email) {
  // The prompt repeats until the service confirms a code or the input closes; an empty code
  // re-prompts without a request.
  for (;;) {
    const auto line = prompt("Enter OTP code: ");
    // Without this, a closed input would read as an empty code forever.
    if (!line) return false;
    const std::string otp = strip(*line);
    if (otp.empty()) {
      flushPrint("[ERROR] OTP code cannot be empty. Please try again.");
      continue;
    }
    const auto answer =
        apiHandler_->post("user/login/otp", {{"otp", otp}, {"email", email}}, nullptr,
                          {{"csrf", true}, {"namespace", nullptr}, {"timeout", REQUEST_TIMEOUT_SECONDS}});
    const auto success = answer.is_object() ? answer.find("success") : answer.end();
    // Only a JSON boolean true counts; "true" as text or the number 1 do not.
    if (answer.is_object() && success != answer.end() && success->is_boolean() && success->get<bool>()) {
      flushPrint("[OK] OTP verification successful");
      return true;
    }
    std::string message = "Invalid OTP code";
    if (answer.is_object() && answer.contains("message"))
      message = answer["message"].is_string() ? answer["message"].get<std::string>() : answer["message"].dump();
    flushPrint("[ERROR] " + message);
    flushPrint("   Please try again...");
  }
}

bool AuthenticationManager::_pollAuthentication(const std::string& queryToken, const std::string& email,
                                                std::chrono::milliseconds maxWaitTime) {
  // Giving both token and email puts the poller in its code phase, so the answer needs only a
  // token.
  AuthPoller poller({.apiHandler = apiHandler_,
                     .deviceId = publicDeviceId_,
                     .clientVersion = clientVersion_,
                     .token = queryToken,
                     .email = email,
                     .interval = pollInterval_});
  poller.start();
  const auto result = poller.waitForResult(maxWaitTime, interrupt_);
  if (!result) {
    logger_->error("[ERROR] Authentication polling timeout or error");
    return false;
  }
  // A key pair in the answer replaces the held one; a member that is not text leaves the private
  // key empty, and _bindDevice then generates a new pair.
  if (result->contains("privateKey")) {
    privateKey_ = textMember(*result, "privateKey");
    publicKey_ = textMember(*result, "publicKey");
    if (privateKey_ && !publicKey_) publicKey_ = crypto_.derivePublicKeyFromPrivate(*privateKey_);
  }
  // Missing members become "", which _verifySessionToken rejects.
  return _processAuthenticationResponse(textMember(*result, "token").value_or(""),
                                        textMember(*result, "serverPublicKey").value_or(""),
                                        textMember(*result, "voucher"));
}

bool AuthenticationManager::_processAuthenticationResponse(const std::string& sessionToken,
                                                           const std::string& serverPublicKey,
                                                           const std::optional<std::string>& voucher) {
  if (!_verifySessionToken(sessionToken, serverPublicKey, voucher)) {
    logger_->error("[ERROR] Session token verification failed");
    return false;
  }
  sessionToken_ = sessionToken;
  // The claim lookup throws std::runtime_error when "serialNumber" is absent, null or empty, and
  // that exception leaves through authenticate or authorize.
  serialNumber_ = _extractFromSessionToken("serialNumber");
  return true;
}

bool AuthenticationManager::_verifySessionToken(const std::string& sessionToken, const std::string& serverPublicKey,
                                                const std::optional<std::string>& voucher) {
  if (sessionToken.empty() || serverPublicKey.empty()) {
    logger_->error("[ERROR] Missing session token or server public key");
    return false;
  }
  const auto claims = tokenClaims(sessionToken);
  // Claims that are not an object come back empty from tokenClaims and fail here.
  if (claims.empty()) {
    logger_->error("[ERROR] Failed to decode session token");
    return false;
  }

  std::vector<std::string> missing;
  for (const char* name : {"email", "deviceId", "nonce"})
    if (!claims.contains(name)) missing.push_back(std::string("'") + name + "'");
  if (!missing.empty()) {
    std::string list;
    // With "email" and "nonce" missing, the log reads "Missing required claims: ['email',
    // 'nonce']".
    for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
    logger_->error("[ERROR] Missing required claims: [" + list + "]");
    return false;
  }

  try {
    // The voucher ties the answer's server key to the endorsement key; an exception from the check
    // counts as a failed verification.
    if (!crypto_.verifyVoucher(sessionToken, serverPublicKey, voucher, endorsementPublicKey_)) {
      logger_->error("[VERIFY] [ERROR] Voucher/signature verification failed");
      return false;
    }
  } catch (const std::exception& e) {
    logger_->error(std::string("[VERIFY] [ERROR] Verification failed: ") + e.what());
    return false;
  }

  // Only a key that the endorsement key vouched for replaces the one held and stored: taken
  // before the check, a forged answer would leave its key in the credential file.
  if (serverPublicKey != serverPublicKey_) {
    logger_->info("[KEY-ROTATION] Server public key updated");
    logger_->info("   Old key: " + keyPrefix(serverPublicKey_) + "...");
    logger_->info("   New key: " + keyPrefix(serverPublicKey) + "...");
    serverPublicKey_ = serverPublicKey;
  }
  // Compared with the stored key, not the held one: the key fetched after a 403 is held already.
  // Kept, a later run goes straight to the new key instead of a 403, a fetch and a retry.
  if (storedServerPublicKey_ && *storedServerPublicKey_ != serverPublicKey && email_) {
    try {
      // The stored key follows only when the store reports success, so a failed write is tried
      // again on the next verification.
      if (_updateStoredServerKey(serverPublicKey)) storedServerPublicKey_ = serverPublicKey;
    } catch (const std::exception& e) {
      logger_->error(std::string("[CREDENTIAL] [ERROR] Failed to store the new server key: ") + e.what(), &e);
    }
  }
  return true;
}

std::optional<std::string> AuthenticationManager::_extractFromSessionToken(const std::string& key) const {
  // Calling this before a session token is held is an error, not a missing claim.
  if (!sessionToken_) throw std::runtime_error("[ERROR] No session token available");
  const auto claims = tokenClaims(*sessionToken_);
  if (claims.empty()) return std::nullopt;
  const auto found = claims.find(key);
  const bool empty =
      found == claims.end() || found->is_null() || (found->is_string() && found->get<std::string>().empty());
  if (empty) throw std::runtime_error("[ERROR] No " + key + " found in token claims");
  return found->is_string() ? found->get<std::string>() : found->dump();
}

bool AuthenticationManager::_updateStoredServerKey(const std::string& newServerPublicKey) {
  // Without a credential store there is nothing to update, which counts as success.
  if (!credentialStore_) return true;
  if (!email_) {
    logger_->error("[CREDENTIAL] [ERROR] No email set for credential update");
    return false;
  }
  // Records are found by the raw device ID and the email.
  return credentialStore_->updateServerPublicKey(deviceId_, *email_, newServerPublicKey);
}

std::pair<std::string, std::string> AuthenticationManager::_generateKeyPair() const {
  return crypto_.generateKeyPair();
}

std::string AuthenticationManager::_signMessage(const std::string& message) const {
  if (!privateKey_) throw std::runtime_error("Private key not generated");
  return crypto_.signMessage(message, *privateKey_);
}

bool AuthenticationManager::_bindDevice() {
  // A key pair is generated only when none came from the options or the poll answer.
  if (!privateKey_) {
    auto [privateKey, publicKey] = _generateKeyPair();
    privateKey_ = std::move(privateKey);
    publicKey_ = std::move(publicKey);
  }
  const auto nonce = _extractFromSessionToken("nonce");
  if (!nonce) {
    logger_->error("[ERROR] Could not extract nonce from session token");
    return false;
  }
  const std::string serial = serialNumber_.value_or("");
  // The parts are joined without separators: nonce "n1", public ID "ab" and serial "" sign "n1ab".
  const std::string signature = _signMessage(*nonce + publicDeviceId_ + serial);
  // All four members are text, in this order; an unknown serial is sent as "".
  const std::string body = orderedBody({{"deviceId", publicDeviceId_},
                                        {"clientPublicKey", publicKey_.value_or("")},
                                        {"signature", signature},
                                        {"serialNumber", serial}});
  // Without a namespace option the path is "/api/device/login", and the Bearer header carries the
  // verified login token.
  const auto answer = apiHandler_->post(
      "device/login", body, nullptr,
      {{"headers", {{"Authorization", "Bearer " + sessionToken_.value_or("")}, {"Content-Type", "application/json"}}},
       {"timeout", REQUEST_TIMEOUT_SECONDS}});
  // The login token is replaced by the answer's token, or by nullopt when it has none, and
  // serverTime is kept only when it is a JSON number; the result is true either way.
  sessionToken_ = textMember(answer, "token");
  serverTime_.reset();
  if (answer.is_object() && answer.contains("serverTime") && answer["serverTime"].is_number())
    serverTime_ = answer["serverTime"].get<std::int64_t>();
  return true;
}

bool AuthenticationManager::_saveCredentials(const std::string& email) {
  if (!credentialStore_) return true;
  // A missing key or an empty server key stops the save before the store is touched.
  if (!privateKey_ || !publicKey_ || serverPublicKey_.empty()) {
    logger_->error("[CREDENTIAL] [ERROR] Missing credentials to save");
    return false;
  }
  const bool saved = credentialStore_->saveCredentials({.deviceId = deviceId_,
                                                        .publicDeviceId = publicDeviceId_,
                                                        .email = email,
                                                        .clientPrivateKey = *privateKey_,
                                                        .clientPublicKey = *publicKey_,
                                                        .serialNumber = serialNumber_.value_or(""),
                                                        .serverPublicKey = serverPublicKey_});
  if (!saved) logger_->error("[CREDENTIAL] [ERROR] Failed to save credentials");
  // The stored key now equals the held one, so _verifySessionToken stops writing it again.
  if (saved) storedServerPublicKey_ = serverPublicKey_;
  return saved;
}

bool AuthenticationManager::_fetchServerPublicKey() {
  // Without a namespace option the path is "/api/server/key".
  const auto answer = apiHandler_->get("server/key", nullptr, {{"timeout", REQUEST_TIMEOUT_SECONDS}});
  const auto key = textMember(answer, "serverPublicKey");
  if (!key || key->empty()) {
    logger_->error("[KEY-ROTATION] [ERROR] No server public key in response");
    return false;
  }
  // Held only: it is trusted, and stored, once an answer's voucher covers it.
  serverPublicKey_ = *key;
  logger_->info("[KEY-ROTATION] Updated to latest server key: " + key->substr(0, KEY_PREFIX_LENGTH) + "...");
  return true;
}

bool AuthenticationManager::authorize(const std::optional<std::string>& /*email*/) {
  // A session token and a server time from an earlier bind in this process need no new request.
  if (serverTime_ && sessionToken_) return true;
  if (!privateKey_) {
    logger_->error("[ERROR] No stored private key (device not previously bound)");
    return false;
  }
  if (serverPublicKey_.empty()) {
    logger_->error("[ERROR] No server public key available for encryption");
    return false;
  }
  // At most two attempts: the second runs only after a 403 and a successfully fetched key.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The payload is "{publicDeviceId}:{serial}:{clientVersion}", with an empty middle part when
    // the serial is unknown.
    const std::string payload = publicDeviceId_ + ":" + serialNumber_.value_or("") + ":" + clientVersion_;
    std::string encrypted;
    try {
      encrypted = crypto_.encryptWithPublicKey(payload, serverPublicKey_);
    } catch (const CryptoError& e) {
      logger_->error(std::string("[ERROR] Failed to encrypt payload with server public key: ") + e.what());
      return false;
    }
    // An empty ciphertext is treated like an encryption error.
    if (encrypted.empty()) {
      logger_->error("[ERROR] Failed to encrypt payload with server public key");
      return false;
    }
    // The signature covers the encrypted text, not the plain payload.
    const std::string body = orderedBody({{"encryptedPayload", encrypted}, {"signature", _signMessage(encrypted)}});
    nlohmann::json answer;
    try {
      answer = apiHandler_->post("user/authentication", body, nullptr,
                                 {{"namespace", nullptr},
                                  {"headers", {{"Content-Type", "application/json"}}},
                                  {"timeout", REQUEST_TIMEOUT_SECONDS}});
    } catch (const net::HttpStatusError& e) {
      // Status 400 and 401 become UnauthorizedError, with the HttpStatusError nested inside it.
      if (e.status() == 400 || e.status() == 401)
        std::throw_with_nested(
            UnauthorizedError("Unauthorized operation", static_cast<int>(e.status()), e.response().body));
      // Any other status except 403 leaves unchanged.
      if (e.status() != 403) throw;
      logger_->info("[KEY-ROTATION] Server returned 403 - key rotation detected");
      // A second 403, even after a new key, ends the authorization with false.
      if (attempt == 2) {
        logger_->error("[ERROR] Still getting 403 after key update - authentication failed");
        return false;
      }
      if (!_fetchServerPublicKey()) {
        logger_->error("[ERROR] Failed to fetch latest server key");
        return false;
      }
      // The retry encrypts with the fetched key, which _verifySessionToken stores only after the
      // answer's voucher covers it.
      continue;
    }
    if (!_processAuthenticationResponse(textMember(answer, "token").value_or(""),
                                        textMember(answer, "serverPublicKey").value_or(""),
                                        textMember(answer, "voucher"))) {
      logger_->error("[ERROR] Voucher verification failed");
      return false;
    }
    // After a verified answer the device binds again, which gets the session token and server time
    // the request handler signs with.
    return _bindDevice();
  }
  return false;
}

}  // namespace tvx
