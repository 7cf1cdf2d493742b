// The program's client of the Talvero service's JSON API: DefaultAPIHandler sends plain
// requests, DeviceAPIHandler adds the device's session token and a signature to each request.
// Other code gets them through SettingsGetter::getAPIHandler (this add-on offers
// createAPIHandler under CREATE_API_HANDLER); the typed createAPIHandler here is for the add-ons.
//
// Typical use:
//   auto api = SettingsGetter::getInstance().getAPIHandler();
//   auto relays = api->get("tunnels?size=" + std::to_string(size), nullptr, {{"timeout", 10}});
//
// Options of get/post/put (ApiOptions), all optional:
//   "namespace"  text: the first path segment ("api" when absent; null or "" for none)
//   "headers"    object of texts: sent after the handler's own, replacing those of the same name
//   "timeout"    seconds: for connecting, and for the longest wait for the next byte; the whole
//                exchange gets twice that. Without it: the limits of core/InputLimits.h.
//   "params"     object: query parameters (texts as they are, other values as JSON text), sorted
//                by name; or an array of [name, value] pairs, sent in the order given
//   "files"      object: multipart parts, each a text (a plain field) or [filename, content,
//                content type (optional)]; `data` fields then go as plain parts alongside
//   "csrf"       true: DefaultAPIHandler::post fetches the form page first (see below)
// Any other option is a programming error (std::invalid_argument).
//
// Errors of a request:
//   net::HttpStatusError              status 400 and above (DefaultAPIHandler; DeviceAPIHandler for
//                                     statuses other than 400, 401 and 403)
//   UnauthenticatedError              DeviceAPIHandler, status 400 or 401, with the answer's message
//   UnauthorizedError                 DeviceAPIHandler, status 403, with the answer's message
//                                     (both nest the HttpStatusError: std::rethrow_if_nested)
//   nlohmann::json::parse_error       a successful answer that is not JSON, or nested too deeply
//   Every answer is capped (core/InputLimits.h): a longer successful one is a net::TransportError,
//   a longer error answer is cut and read for its message.
//   net::TransportError, net::CancelledError, net::InvalidRequestError: as net/HttpClient.h
//
// Threads: a handler holds no state that requests change; after construction (and cancelWith)
// any thread may use it, several at once. Each request blocks its thread until the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addons/api/ApiProtocol.h"
#include "addons/api/Crypto.h"
#include "core/Kernel.h"
#include "core/Settings.h"
#include "net/HttpClient.h"

namespace tvx {

// The service's base URL, chosen from FILESHARE_TEST on first use and kept for the process.
const std::string& SERVER();

using APIHandler = APIHandlerInterface;

// One request as the handlers pass it around: the options read, and the body to send.
struct ApiCall {
  std::optional<std::string> ns = DEFAULT_NAMESPACE;  // nullopt: no namespace segment
  net::Fields headers;
  net::Fields query;
  std::optional<double> timeoutSeconds;
  std::vector<net::Part> files;
  bool csrf = false;
  net::Body body;
};
// Reads ApiOptions; std::invalid_argument for an option it does not know or a value of the wrong kind.
ApiCall readApiOptions(const ApiOptions& options);

class DefaultAPIHandler : public APIHandler {
 public:
  // nullopt: SERVER().
  explicit DefaultAPIHandler(std::optional<std::string> baseUrl = std::nullopt);

  std::string getServerURL() const override { return SERVER(); }
  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nullptr,
                     const ApiOptions& options = {}) override;
  // With "csrf": GETs the endpoint's form page through a new cookie session, adds its
  // "csrfmiddlewaretoken" to the form fields (`data` must then be an object or null) and a
  // "Referer" header, and posts through the same session; without a token on the page it logs
  // "Unable to find CSRF token in {url}" and posts plainly.
  nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nullptr,
                      const nlohmann::json& json = nullptr, const ApiOptions& options = {}) override;
  nlohmann::json put(const std::string& endpoint, const nlohmann::json& data = nullptr,
                     const ApiOptions& options = {}) override;
  void cancelWith(CancelToken token) override { cancel_ = std::move(token); }

  // "{baseUrl}/{path}", or the signed path "/{path}" without the base URL.
  std::string buildURL(const std::string& endpoint, const std::optional<std::string>& ns,
                       bool withBaseURL = true) const;
  // Sends one request ("get", "post" or "put"), through `session` when given; the answer's JSON.
  virtual nlohmann::json handle(const std::string& method, const std::string& endpoint, const ApiCall& call,
                                net::HttpClient* session = nullptr);

  const std::string& baseUrl() const { return baseUrl_; }

 protected:
  LoggerPtr logger_;

 private:
  nlohmann::json postWithCsrf(const std::string& endpoint, const nlohmann::json& data, ApiCall call);

  std::string baseUrl_;
  CancelToken cancel_;
};

// What a device request is signed and authorised with; every member must be present and
// non-empty (a serverTime of 0 counts as missing).
struct DeviceCredentials {
  std::optional<std::string> sessionToken;
  std::optional<std::string> deviceId;
  std::optional<std::string> privateKey;  // base64 PKCS#8, as CryptoInterface takes it
  std::optional<CryptoInterface> crypto;
  std::optional<std::int64_t> serverTime;  // the service's Unix time at login
};

class DeviceAPIHandler : public DefaultAPIHandler {
 public:
  // std::runtime_error "DeviceAPIHandler initialized with missing credentials - some requests may
  // fail" when a credential is missing.
  DeviceAPIHandler(std::optional<std::string> baseUrl, DeviceCredentials credentials);

  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nullptr,
                     const ApiOptions& options = {}) override;
  nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nullptr,
                      const nlohmann::json& json = nullptr, const ApiOptions& options = {}) override;
  nlohmann::json put(const std::string& endpoint, const nlohmann::json& data = nullptr,
                     const ApiOptions& options = {}) override;
  // Maps status errors to UnauthenticatedError / UnauthorizedError (see the top of this file).
  nlohmann::json handle(const std::string& method, const std::string& endpoint, const ApiCall& call,
                        net::HttpClient* session = nullptr) override;

  const std::string& sessionToken() const { return sessionToken_; }
  const std::string& deviceId() const { return deviceId_; }
  std::int64_t serverTime() const { return serverTime_; }

  // "Authorization", "X-TVX-Timestamp", "X-TVX-Signature", "Content-Type" in this order. `body`
  // is the text to sign (nullopt: none); query parameters are never signed.
  net::Fields _generateAuthHeaders(const std::string& method, const std::string& endpoint,
                                   const std::optional<std::string>& ns, const std::optional<std::string>& body) const;
  // (timestamp, base64 signature) of "{METHOD} {path}\n{timestamp}\n{hash}".
  std::pair<std::int64_t, std::string> _createRequestSignature(const std::string& method, const std::string& path,
                                                               const std::optional<std::string>& body) const;
  // The local clock's Unix time in whole seconds.
  virtual std::int64_t _calculateTimestamp() const;

 private:
  nlohmann::json signedRequest(const std::string& method, const std::string& endpoint, ApiCall call,
                               const std::optional<std::string>& signedBody);

  std::string sessionToken_;
  std::string deviceId_;
  std::string privateKey_;
  std::optional<CryptoInterface> crypto_;
  std::int64_t serverTime_ = 0;
};

// "default" (or nullopt) gives a DefaultAPIHandler, "device" a DeviceAPIHandler with the
// credentials; any other type is std::out_of_range. baseUrl nullopt means SERVER().
std::shared_ptr<DefaultAPIHandler> createAPIHandler(const std::optional<std::string>& apiType = std::nullopt,
                                                    const std::optional<std::string>& baseUrl = std::nullopt,
                                                    DeviceCredentials credentials = {});

// The same from ApiOptions, as SettingsGetter::getAPIHandler passes them: "baseUrl",
// "sessionToken", "deviceId", "privateKey", "serverTime", and "crypto", the name of the backend
// to sign with (CryptoInterface::getBackendName), which `makeCrypto` turns into the facade.
using CryptoMaker = std::function<CryptoInterface(const std::string& backendName)>;
std::shared_ptr<APIHandler> createAPIHandler(const std::optional<std::string>& apiType, const ApiOptions& options,
                                             const CryptoMaker& makeCrypto);

}  // namespace tvx
