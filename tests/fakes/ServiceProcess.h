// The Python stand-in for the Talvero service (tests/fakes/service/service.py) as a child process
// of a test: started on a free loopback port, its controls under /__test__/ as methods, ended
// with the object. Its cryptography is written apart from the program's, so a client that signs,
// hashes or encodes wrongly in the same way as its own unit tests expect still fails against it.
//
// Typical use:
//   test::ServiceProcess service;                        // http://127.0.0.1:{port}
//   test::ScopedEnv env({{"FILESHARE_TEST", service.baseUrl()}});
//   service.setRelays({{{"url", "r1.test"}, {"secret", "plain secret"}}});
//
// Threads: the test thread that made it calls its members. Start it from a thread that lives as
// long as the service should (core/Process.h: the child ends with the thread that started it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvx::test {

struct ServiceOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Further command-line options of service.py (--timestamp-window, --cert/--key...).
  std::vector<std::string> extraArgs = {};
  std::chrono::milliseconds startLimit = std::chrono::seconds(20);
};

class ServiceProcess {
 public:
  // Throws std::runtime_error with the service's standard error when it does not come up.
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://127.0.0.1:{port}", without a trailing slash.
  std::string baseUrl() const;
  std::uint16_t port() const { return port_; }
  // From its start-up line: base64 DER SubjectPublicKeyInfo.
  const std::string& endorsementPublicKey() const { return endorsementPublicKey_; }
  const std::string& serverPublicKey() const { return serverPublicKey_; }

  // The relay list it answers: an array of entries with plain "secret"s (it scrambles them), or
  // an object with "message".
  void setRelays(const nlohmann::ordered_json& answer);
  // One scripted fault ({"path", "method", "action", "status", "body", "rawBody", "times",
  // "delayMs"}); the first added that matches a request wins.
  void addFault(const nlohmann::ordered_json& fault);
  // Drops every fault and lets requests held by a "hang" fault go.
  void clearFaults();
  // Registers a device ({"publicKey", optional "email", "deviceId", "serialNumber"}); the answer
  // holds "token", "deviceId", "serverTime" and the keys.
  nlohmann::ordered_json registerDevice(const nlohmann::ordered_json& device);
  // The last e-mail login: {"email", "code" (the one-time code), "token"}, nulls before any.
  nlohmann::ordered_json lastLogin();
  // Plays the user in the browser: with a session value, enters `email` on the page that session
  // opened; with `confirm`, enters the right code for the address's latest login. The login's
  // query token.
  std::string webLogin(const std::string& email, const std::optional<std::string>& session = std::nullopt,
                       bool confirm = true);
  // The server key it signs with now (base64 DER SubjectPublicKeyInfo).
  std::string currentServerKey();
  // A new server key (returned); payloads for the old one are answered 403.
  std::string rotateServerKey();
  // Session-token answers carry an impostor's server key, vouched for by the impostor.
  void forgeServerKey(bool forge);
  // The code-phase poll hands out a device key pair with the session token.
  void handOutKeyPair(bool handOut);
  // Whether the form pages leave out the CSRF token (and its cookie).
  void omitCsrfToken(bool omit);
  // What reached it, oldest first; header names in lower case, in the order they arrived.
  std::vector<nlohmann::ordered_json> requests();
  void clearRequests();
  // The profile's display name of an address (default: the part before "@").
  void setProfileName(const std::string& email, const std::string& name);
  // Usage reports as they arrived: {"domain", "usage", "time"}, oldest first.
  std::vector<nlohmann::ordered_json> usageReports();
  // Analytics events posted to "/api/send" (through any host mapped to the service): {"host",
  // "userAgent", "body", "time"}, oldest first. Make the sink hang or fail with addFault({"path":
  // "/api/send", "action": "hang"}).
  std::vector<nlohmann::ordered_json> analyticsEvents();
  void clearReports();
  // Back to a fresh service's behaviour: no faults, no requests, no reports or events, an empty relay list, tokens on
  // the form pages, honest session answers without key pairs (registered devices and the
  // current server key stay).
  void reset();

  // Any control under /__test__/ by its name ("upload", "upload/UID"...), for the controls of
  // one feature's endpoints that have no method of their own here.
  nlohmann::ordered_json callControl(const std::string& method, const std::string& name,
                                     const std::optional<nlohmann::ordered_json>& body = std::nullopt) {
    return control(method, name, body);
  }

  // Standard error so far (Python tracebacks of its own faults).
  std::string errors() const;
  // Ends it now, as a crash would; a later restart() brings it back on the same port.
  void stop();
  bool running();
  void restart();

 private:
  nlohmann::ordered_json control(const std::string& method, const std::string& name,
                                 const std::optional<nlohmann::ordered_json>& body = std::nullopt);
  void launch();

  struct State;
  std::unique_ptr<State> state_;
  ServiceOptions options_;
  std::uint16_t port_ = 0;
  std::string endorsementPublicKey_;
  std::string serverPublicKey_;
};

// The XOR key the service scrambles relay secrets with: the build's, as the program unscrambles
// them unless TVX_TUNNEL_SECRET_KEY overrides it.
std::string serviceXorKey();

}  // namespace tvx::test
