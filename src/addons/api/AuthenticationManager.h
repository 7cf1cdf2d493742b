// The account session of the running program, and the two ways of getting one:
//   authenticate: a login by e-mail and one-time code, confirmed in the browser ("web") or at the
//     terminal ("cli"); the session token is fetched by polling, checked against its voucher,
//     the device is bound to the account with its key pair and the login is saved.
//   authorize: a device that holds stored credentials proves itself with a request encrypted to
//     the server's key and signed with its own, takes a fresh token (fetching the server's key
//     once when the service answers 403) and binds again.
// What it ends with (session token, public device identifier, private key, server time, crypto)
// is what the device-signed API client needs: deviceCredentials().
//
// Typical use:
//   auto& auth = AuthenticationManager::construct(AuthenticationManager::Options{.storageDir = dir});
//   if (auth.authenticate(std::nullopt, "cli")) ...          // a login
//   if (auth.authorize()) use(auth.deviceCredentials());     // later: stored keys at construction
//
// Process-wide: the first construction runs initialize with its options, later ones return the
// same object and ignore theirs, so a login after the feature manager built it from stored
// credentials keeps the stored key pair.
//
// Results and errors:
//   false, with one tagged log line ("[ERROR]", "[VERIFY]", "[CREDENTIAL]", "[KEY-ROTATION]",
//     "[WEB-AUTH]", "[CLI-AUTH]", "[POLL-THREAD]"), for a login or authorisation that did not
//     come through: no answer within the poll limit, a token that fails its checks, an empty
//     e-mail address, end of input at a prompt, 403 twice.
//   PasetoError for a malformed session token; std::runtime_error "[ERROR] No {claim} found in
//     token claims" for a token without its serial or nonce.
//   net::HttpStatusError of the e-mail login, the code check, the device binding and the server
//     key request; transport errors of any request except the polls; UnauthorizedError
//     ("Unauthorized operation", with the status and body, the HttpStatusError nested) when
//     authorize is answered 400 or 401.
//   net::CancelledError when authenticate's `interrupt` is cancelled while waiting for the e-mail
//     page, at the code prompt or during a request of the login (at the e-mail prompt and during
//     the token wait the login ends false instead).
//   Saving the login never fails it: problems are logged.
//
// Threads: one thread (the command's) calls the members; AuthPoller polls on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "addons/api/APIHandler.h"
#include "addons/api/CredentialStore.h"
#include "addons/api/Crypto.h"
#include "core/CancelToken.h"
#include "core/Kernel.h"
#include "core/Settings.h"

namespace tvx {

inline constexpr std::chrono::milliseconds AUTH_POLL_INTERVAL = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds AUTH_POLL_LIMIT = std::chrono::seconds(300);

struct AuthPollerOptions {
  std::shared_ptr<APIHandlerInterface> apiHandler = {};
  std::string deviceId = {};  // the public device identifier
  std::string clientVersion = {};
  std::optional<std::string> token = {};
  std::optional<std::string> email = {};
  std::optional<std::string> session = {};
  std::chrono::milliseconds interval = AUTH_POLL_INTERVAL;
};

// Polls "user/authentication" while the user finishes a step in the browser or the mail:
//   e-mail phase (a session value, no token): until the answer names "email" and "token";
//   code phase (token and e-mail): until the answer carries "token" (the session token).
// The first poll goes out at once, each later one `interval` after the previous one ended. A
// failed poll is logged ("[POLL-THREAD] Authentication polling error: ...") and counts as none.
//
// Threads: start, stop and waitForResult from the owning thread; stop also from any other. The
// destructor stops the thread and waits for it (at most the request in flight, 10 s).
class AuthPoller {
 public:
  using Options = AuthPollerOptions;

  explicit AuthPoller(Options options);
  ~AuthPoller();
  AuthPoller(const AuthPoller&) = delete;
  AuthPoller& operator=(const AuthPoller&) = delete;

  void start();
  void stop();
  // The answer that ended the polling; nullopt once `timeout` has passed (the poller is then
  // stopped). nullopt timeout: no deadline. A cancelled `interrupt` stops the poller and throws
  // net::CancelledError; it is looked at every 0.2 s.
  std::optional<nlohmann::json> waitForResult(
      std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60),
      const CancelToken& interrupt = CancelToken());

 private:
  void run();
  std::optional<nlohmann::json> pollOnce();

  Options options_;
  LoggerPtr logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;                      // guarded by mutex_
  bool stopped_ = false;                      // guarded by mutex_
  std::optional<nlohmann::json> pollResult_;  // guarded by mutex_; set once, ends the polling
  std::thread thread_;
};

// How the manager is made (see AuthenticationManager).
struct AuthenticationOptions {
  std::optional<std::filesystem::path> storageDir = {};  // given: logins are saved there
  std::optional<std::string> deviceId = {};              // nullopt: Device::generateId()
  std::optional<std::string> email = {};
  std::optional<std::string> serverPublicKey = {};  // nullopt: the endorsement key
  std::optional<std::string> privateKey = {};       // the device key pair, as stored
  std::optional<std::string> publicKey = {};        // nullopt with a private key: derived from it
  std::optional<std::string> serialNumber = {};

  // What the program uses unless a test gives another.
  std::shared_ptr<APIHandlerInterface> apiHandler = {};          // the plain handler of the settings
  std::optional<std::string> endorsementPublicKey = {};          // TVX_ENDORSEMENT_KEY, else the build's
  std::function<std::optional<std::string>()> readLine = {};     // standard input, woken by Ctrl+C
  std::function<void(const std::string& url)> openBrowser = {};  // xdg-open (open on macOS), detached
  std::chrono::milliseconds pollInterval = AUTH_POLL_INTERVAL;
  std::chrono::milliseconds pollLimit = AUTH_POLL_LIMIT;
};

class AuthenticationManager : public Singleton<AuthenticationManager> {
  friend class Singleton<AuthenticationManager>;

 public:
  // Reads one line typed by the user; nullopt at the end of input. The prompt is printed first.
  // Throws net::CancelledError when the user interrupts it.
  using LineReader = std::function<std::optional<std::string>()>;
  // Asks the system to open the address in the user's browser; throws when it cannot.
  using BrowserOpener = std::function<void(const std::string& url)>;

  using Options = AuthenticationOptions;

  // `mode` "web" or "cli" (std::invalid_argument otherwise). True once logged in and bound.
  // `interrupt` is the user's Ctrl+C: it wakes the prompts, the polling waits and the requests.
  bool authenticate(const std::optional<std::string>& email = std::nullopt, const std::string& mode = "web",
                    const CancelToken& interrupt = CancelToken());
  // True when this process holds a bound session; nothing is sent once it does.
  bool authorize(const std::optional<std::string>& email = std::nullopt);

  // For the device-signed API client; members are missing until authorize or authenticate.
  DeviceCredentials deviceCredentials() const;

  const std::string& deviceId() const { return deviceId_; }
  const std::string& publicDeviceId() const { return publicDeviceId_; }
  const std::string& clientVersion() const { return clientVersion_; }
  const std::optional<std::string>& email() const { return email_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }
  const std::string& serverPublicKey() const { return serverPublicKey_; }
  const std::optional<std::string>& privateKey() const { return privateKey_; }
  const std::optional<std::string>& publicKey() const { return publicKey_; }
  const std::optional<std::string>& sessionToken() const { return sessionToken_; }
  const std::optional<std::int64_t>& serverTime() const { return serverTime_; }
  const CryptoInterface& crypto() const { return crypto_; }
  const std::string& endorsementPublicKey() const { return endorsementPublicKey_; }
  bool shouldSaveCredentials() const { return credentialStore_.has_value(); }

  // The claims of a session token, for the steps below and for tests: the body's JSON, and
  // empty claims when it is not an object.
  static nlohmann::json tokenClaims(const std::string& token);

 protected:
  AuthenticationManager() = default;
  void initialize(Options options = {});

 private:
  bool _openWebBrowser(const std::string& endpoint);
  std::optional<std::string> _login(const std::string& email);
  bool _verifyOtp(const std::string& email);
  bool _pollAuthentication(const std::string& queryToken, const std::string& email,
                           std::chrono::milliseconds maxWaitTime);
  bool _processAuthenticationResponse(const std::string& sessionToken, const std::string& serverPublicKey,
                                      const std::optional<std::string>& voucher);
  bool _verifySessionToken(const std::string& sessionToken, const std::string& serverPublicKey,
                           const std::optional<std::string>& voucher);
  bool _updateStoredServerKey(const std::string& newServerPublicKey);
  bool _bindDevice();
  std::pair<std::string, std::string> _generateKeyPair() const;
  std::optional<std::string> _extractFromSessionToken(const std::string& key) const;
  std::string _signMessage(const std::string& message) const;
  bool _saveCredentials(const std::string& email);
  bool _fetchServerPublicKey();

  // The e-mail address and query token of a login (step by mode); nullopt ends it false.
  std::optional<std::pair<std::string, std::string>> askForEmail(const std::optional<std::string>& email,
                                                                 const std::string& mode, const std::string& session,
                                                                 bool& browserOpened);
  std::optional<std::string> prompt(const std::string& text);

  std::shared_ptr<APIHandlerInterface> apiHandler_;
  std::string clientVersion_;
  std::string deviceId_;
  std::string publicDeviceId_;
  std::optional<std::string> serialNumber_;
  std::optional<std::string> email_;
  std::string serverPublicKey_;
  // The key in the credential file, when this manager was made from it or saved it.
  std::optional<std::string> storedServerPublicKey_;
  std::optional<std::string> privateKey_;
  std::optional<std::string> publicKey_;
  std::optional<std::int64_t> serverTime_;
  std::optional<std::string> sessionToken_;
  CryptoInterface crypto_ = CryptoInterface(nullptr);
  std::string endorsementPublicKey_;
  std::optional<CredentialStore> credentialStore_;
  LineReader readLine_;
  BrowserOpener openBrowser_;
  std::chrono::milliseconds pollInterval_ = AUTH_POLL_INTERVAL;
  std::chrono::milliseconds pollLimit_ = AUTH_POLL_LIMIT;
  CancelToken interrupt_;  // the running login's; a fresh one between logins
  LoggerPtr logger_;
};

}  // namespace tvx
