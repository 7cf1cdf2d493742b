/*
 * Turns add-on API calls (get, post or put with an endpoint and a map of named options) into HTTP
 * requests and returns each answer's JSON. readApiOptions checks the options and collects them in
 * an ApiCall, and fieldsOf, partsOf and bodyOf build its query, headers and body. limitsFor
 * derives time-outs and size caps, and DefaultAPIHandler::handle sends the request on a given or
 * one-off client and raises on an error status. postWithCsrf first fetches the form page on a
 * cookie-keeping session to get the token. DeviceAPIHandler adds bearer, timestamp and signature
 * headers to every request and maps 400, 401 and 403 answers to its own error types.
 */
#include "addons/api/APIHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/Environment.h"
#include "core/InputLimits.h"

namespace tvx {

// Computed once, on the first call, from the two environment values; later changes to the
// environment are not seen.
const std::string& SERVER() {
  static const std::string server = serviceBaseUrl(envValue("FILESHARE_TEST"), envValue("TVX_SERVICE_URL"));
  return server;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------
namespace {

// The four-iterator std::equal also compares lengths, so "Host" and "Hostname" differ while "host"
// and "HOST" match.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Sets a header, replacing one of the same name (any letter case) where it stands.
void setHeader(net::Fields& headers, const std::string& name, const std::string& value) {
  // Only the first match is replaced, and its name takes the new spelling: an existing
  // "content-type" becomes "Content-Type" with the new value, at the same position.
  for (auto& [key, existing] : headers) {
    if (sameName(key, name)) {
      key = name;
      existing = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Non-text values go out as their JSON text: 5 becomes "5", true becomes "true" and null becomes
// "null".
std::string textOf(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// An object's members come out sorted by name; [name, value] pairs keep the order they were given
// in, for a service that reads its parameters in a fixed order.
net::Fields fieldsOf(const nlohmann::json& object, const char* what) {
  // Null means the option was not given, so there are no fields.
  if (object.is_null()) return {};
  net::Fields fields;
  if (object.is_array()) {
    for (const auto& pair : object) {
      // Each pair's value may be any JSON, rendered by textOf; only the name must be text.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
        throw std::invalid_argument(std::string("API option ") + what + " pairs must be [name, value]");
      fields.emplace_back(pair[0].get<std::string>(), textOf(pair[1]));
    }
    return fields;
  }
  if (!object.is_object())
    throw std::invalid_argument(std::string("API option ") + what + " must be an object or [name, value] pairs");
  for (const auto& [name, value] : object.items()) fields.emplace_back(name, textOf(value));
  return fields;
}

std::vector<net::Part> partsOf(const nlohmann::json& files) {
  // A text value becomes a plain form part; an array [filename, content] or [filename, content,
  // type] becomes a file part.
  if (files.is_null()) return {};
  if (!files.is_object()) throw std::invalid_argument("API option files must be an object");
  std::vector<net::Part> parts;
  for (const auto& [name, value] : files.items()) {
    if (value.is_string()) {
      parts.push_back(net::Part::field(name, value.get<std::string>()));
      continue;
    }
    if (!value.is_array() || value.size() < 2 || value.size() > 3 || !value[0].is_string())
      throw std::invalid_argument("API file part " + name + " must be text or [filename, content, content type]");
    std::string content;
    // Binary content is copied byte for byte; any other content is sent as its text rendering.
    if (value[1].is_binary()) {
      const auto& bytes = value[1].get_binary();
      content.assign(bytes.begin(), bytes.end());
    } else {
      content = textOf(value[1]);
    }
    if (value.size() == 3)
      parts.push_back(net::Part::file(name, value[0].get<std::string>(), std::move(content), textOf(value[2])));
    else
      parts.push_back(net::Part::file(name, value[0].get<std::string>(), std::move(content)));
  }
  return parts;
}

// Python-style time-outs, one for connecting and one for the longest pause between bytes, so
// that a slow but moving answer is not cut off; and, unlike Python's, a limit on the whole
// exchange, since a service that drips its answer passes any pause limit. Answers are capped in
// size: the service's JSON is small, and an error page is only read for its message.
net::Limits limitsFor(const std::optional<double>& seconds) {
  // Both paths keep these answer caps; only the time limits differ.
  net::Limits limits{.answerBytes = MAX_SERVICE_ANSWER_BYTES, .errorAnswerBytes = MAX_ERROR_ANSWER_BYTES};
  if (!seconds) {
    // With no time-out, the stall limit applies to connecting and to a pause, and the total limit
    // to the whole exchange.
    limits.connect = SERVICE_CALL_STALL_LIMIT;
    limits.lowSpeed = net::LowSpeedLimit{.bytesPerSecond = 1, .duration = SERVICE_CALL_STALL_LIMIT};
    limits.total = SERVICE_CALL_TOTAL_LIMIT;
    return limits;
  }
  // Rounded up to whole milliseconds. For 2.3 s the wait is 2300 ms, the pause limit is 3 s and
  // the total is 4600 ms. For 0.5 s, connect and total are both 500 ms and there is no pause
  // limit.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
  limits.connect = wait;
  // libcurl measures speed over whole seconds: below two it could cut an answer still coming.
  if (wait >= std::chrono::seconds(2)) {
    limits.lowSpeed =
        net::LowSpeedLimit{.bytesPerSecond = 1, .duration = std::chrono::ceil<std::chrono::seconds>(wait)};
    limits.total = 2 * wait;
  } else {
    limits.total = wait;
  }
  return limits;
}

// The body of a post or put: multipart when there are files (data's fields go along as plain
// parts), else JSON, raw text or form fields.
net::Body bodyOf(const nlohmann::json& data, const nlohmann::json& json, std::vector<net::Part> files) {
  // With files, json is ignored and data must be an object, [name, value] pairs or null, since
  // fieldsOf throws on anything else.
  if (!files.empty()) {
    std::vector<net::Part> parts;
    for (auto& [name, value] : fieldsOf(data, "data")) parts.push_back(net::Part::field(name, value));
    for (auto& part : files) parts.push_back(std::move(part));
    return net::Body::multipart(std::move(parts));
  }
  // When no files are given and json is set, json is the body and data is dropped.
  if (!json.is_null()) return net::Body::json(json);
  if (data.is_null()) return {};
  // Text data goes out as raw bytes, unencoded.
  if (data.is_string()) return net::Body::bytes(data.get<std::string>());
  return net::Body::form(fieldsOf(data, "data"));
}

// The text rendering of non-text data for signing: its form encoding, the bytes that go out.
std::string renderedData(const nlohmann::json& data) {
  // The signature covers the same form encoding that bodyOf sends for object data.
  return std::get<std::string>(net::Body::form(fieldsOf(data, "data")).content());
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

// Every option name must be one of the six handled here, or the call throws; options not given
// keep ApiCall's defaults.
ApiCall readApiOptions(const ApiOptions& options) {
  ApiCall call;
  for (const auto& [name, value] : options) {
    if (name == "namespace") {
      // An empty namespace counts as none, the same as null.
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
        call.ns = std::nullopt;
      else if (value.is_string())
        call.ns = value.get<std::string>();
      else
        throw std::invalid_argument("API option namespace must be text or null");
    } else if (name == "headers") {
      call.headers = fieldsOf(value, "headers");
    } else if (name == "params") {
      call.query = fieldsOf(value, "params");
    } else if (name == "timeout") {
      if (!value.is_null() && !value.is_number()) throw std::invalid_argument("API option timeout must be a number");
      // A null timeout leaves the time-out unset, so limitsFor uses the service defaults.
      if (value.is_number()) call.timeoutSeconds = value.get<double>();
    } else if (name == "files") {
      call.files = partsOf(value);
    } else if (name == "csrf") {
      if (!value.is_boolean()) throw std::invalid_argument("API option csrf must be true or false");
      call.csrf = value.get<bool>();
    } else {
      throw std::invalid_argument("Unknown API request option: " + name);
    }
  }
  return call;
}

namespace {
// A GET's options, its own query parameters before those of the "params" option.
ApiCall readGetOptions(const nlohmann::json& params, const ApiOptions& options) {
  // With params {"a":1} and the option params [["b","2"]], the query is a=1 then b=2.
  ApiCall call = readApiOptions(options);
  auto query = fieldsOf(params, "params");
  query.insert(query.end(), call.query.begin(), call.query.end());
  call.query = std::move(query);
  return call;
}
}  // namespace

// ---------------------------------------------------------------------------
// DefaultAPIHandler
// ---------------------------------------------------------------------------
DefaultAPIHandler::DefaultAPIHandler(std::optional<std::string> baseUrl)
    : logger_(getLogger("tvx.api")), baseUrl_(std::move(baseUrl).value_or(SERVER())) {}

std::string DefaultAPIHandler::buildURL(const std::string& endpoint, const std::optional<std::string>& ns,
                                        bool withBaseURL) const {
  const std::string path = endpointPath(endpoint, ns);
  return withBaseURL ? baseUrl_ + path : path;
}

nlohmann::json DefaultAPIHandler::handle(const std::string& method, const std::string& endpoint, const ApiCall& call,
                                         net::HttpClient* session) {
  // The method is upper-cased, so "get" and "GET" send the same request; cancel_ lets a cancel
  // reach this request while it runs.
  net::Request request{
      .method = upperCase(method),
      .url = buildURL(endpoint, call.ns),
      .body = call.body,
      .options = {
          .query = call.query, .headers = call.headers, .limits = limitsFor(call.timeoutSeconds), .cancel = cancel_}};
  const auto send = [&request](net::HttpClient& client) { return client.send(request); };
  net::Response response;
  // A given session carries its cookies (postWithCsrf needs those of the form page); otherwise
  // each call gets a fresh client that keeps none.
  if (session) {
    response = send(*session);
  } else {
    net::HttpClient oneOff({.keepCookies = false});
    response = send(oneOff);
  }
  // Checked before parsing, so an error page raises an HTTP status error rather than a JSON parse
  // failure.
  response.raiseForStatus();
  return response.json();
}

nlohmann::json DefaultAPIHandler::get(const std::string& endpoint, const nlohmann::json& params,
                                      const ApiOptions& options) {
  ApiCall call = readGetOptions(params, options);
  return handle("get", endpoint, call);
}

nlohmann::json DefaultAPIHandler::post(const std::string& endpoint, const nlohmann::json& data,
                                       const nlohmann::json& json, const ApiOptions& options) {
  ApiCall call = readApiOptions(options);
  // The token is added as a form field, so the data must be fields or nothing.
  if (call.csrf) {
    if (!data.is_null() && !data.is_object())
      throw std::invalid_argument("A CSRF-protected post takes its data as form fields");
    return postWithCsrf(endpoint, data, std::move(call));
  }
  call.body = bodyOf(data, json, std::move(call.files));
  return handle("post", endpoint, call);
}

nlohmann::json DefaultAPIHandler::put(const std::string& endpoint, const nlohmann::json& data,
                                      const ApiOptions& options) {
  ApiCall call = readApiOptions(options);
  call.body = bodyOf(data, nullptr, std::move(call.files));
  return handle("put", endpoint, call);
}

nlohmann::json DefaultAPIHandler::postWithCsrf(const std::string& endpoint, const nlohmann::json& data, ApiCall call) {
  const std::string url = buildURL(endpoint, call.ns);
  // The service's cookies from the form page must go back with the post.
  net::HttpClient session({.keepCookies = true});
  // The page gets the post's time-out (10 s when none is given): a silent service must not hang
  // the login.
  auto pageLimits = limitsFor(call.timeoutSeconds.value_or(10.0));
  pageLimits.answerBytes = MAX_SERVICE_PAGE_BYTES;
  // The page gets the larger page cap instead of the service answer cap, since it is HTML rather
  // than the service's small JSON.
  const std::string page = session.get(url, {.limits = pageLimits, .cancel = cancel_}).body;
  const auto token = findCsrfToken(page);
  // Without a token the post goes out as a plain post on a one-off client, without the page's
  // cookies.
  if (!token) {
    logger_->warning("Unable to find CSRF token in " + url);
    call.body = bodyOf(data, nullptr, std::move(call.files));
    return handle("post", endpoint, call);
  }
  // The token goes into a copy of the data, so the caller's data is left as it was.
  nlohmann::json fields = data.is_null() ? nlohmann::json::object() : data;
  fields["csrfmiddlewaretoken"] = *token;
  call.body = bodyOf(fields, nullptr, std::move(call.files));
  // Referer names the form page's own URL.
  setHeader(call.headers, "Referer", url);
  return handle("post", endpoint, call, &session);
}

// ---------------------------------------------------------------------------
// DeviceAPIHandler
// ---------------------------------------------------------------------------
namespace {
bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }
}  // namespace

DeviceAPIHandler::DeviceAPIHandler(std::optional<std::string> baseUrl, DeviceCredentials credentials)
    : DefaultAPIHandler(std::move(baseUrl)) {
  // All five credentials are required, and a server time of 0 counts as missing; any gap throws
  // before a member is set.
  if (missing(credentials.sessionToken) || missing(credentials.deviceId) || missing(credentials.privateKey) ||
      !credentials.crypto || !credentials.serverTime || *credentials.serverTime == 0)
    throw std::runtime_error("DeviceAPIHandler initialized with missing credentials - some requests may fail");
  sessionToken_ = std::move(*credentials.sessionToken);
  deviceId_ = std::move(*credentials.deviceId);
  privateKey_ = std::move(*credentials.privateKey);
  crypto_ = std::move(credentials.crypto);
  serverTime_ = *credentials.serverTime;
}

// Seconds since the epoch, taken from the local clock at each request.
std::int64_t DeviceAPIHandler::_calculateTimestamp() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::pair<std::int64_t, std::string> DeviceAPIHandler::_createRequestSignature(
    const std::string& method, const std::string& path, const std::optional<std::string>& body) const {
  const std::int64_t timestamp = _calculateTimestamp();
  // A request without a body is signed over an empty body text.
  const std::string message = signingMessage(method, path, timestamp, body.value_or(std::string()));
  return {timestamp, crypto_->signMessage(message, privateKey_)};
}

net::Fields DeviceAPIHandler::_generateAuthHeaders(const std::string& method, const std::string& endpoint,
                                                   const std::optional<std::string>& ns,
                                                   const std::optional<std::string>& body) const {
  // The path is signed without the base URL, so the same request signs alike for any host.
  const auto [timestamp, signature] = _createRequestSignature(method, buildURL(endpoint, ns, false), body);
  return {{"Authorization", "Bearer " + sessionToken_},
          {"X-TVX-Timestamp", std::to_string(timestamp)},
          {"X-TVX-Signature", signature},
          {"Content-Type", "application/json"}};
}

nlohmann::json DeviceAPIHandler::signedRequest(const std::string& method, const std::string& endpoint, ApiCall call,
                                               const std::optional<std::string>& signedBody) {
  // The device handler has no CSRF flow, so the option is rejected instead of being ignored.
  if (call.csrf) throw std::invalid_argument("Device requests take no csrf option");
  net::Fields headers = _generateAuthHeaders(method, endpoint, call.ns, signedBody);
  // The caller's headers come after the auth headers and replace any of the same name, in any
  // letter case, including the JSON Content-Type.
  for (const auto& [name, value] : call.headers) setHeader(headers, name, value);
  call.headers = std::move(headers);
  return handle(method, endpoint, call);
}

nlohmann::json DeviceAPIHandler::get(const std::string& endpoint, const nlohmann::json& params,
                                     const ApiOptions& options) {
  ApiCall call = readGetOptions(params, options);
  return signedRequest("GET", endpoint, std::move(call), std::nullopt);
}

nlohmann::json DeviceAPIHandler::post(const std::string& endpoint, const nlohmann::json& data,
                                      const nlohmann::json& json, const ApiOptions& options) {
  ApiCall call = readApiOptions(options);
  std::optional<std::string> signedBody;
  // JSON takes precedence over data, as in bodyOf. Text is signed exactly as given; other JSON is
  // signed in its compact rendering and object data in its form encoding.
  if (!json.is_null())
    signedBody = json.is_string() ? json.get<std::string>() : compactJSON(json);
  else if (!data.is_null())
    signedBody = data.is_string() ? data.get<std::string>() : renderedData(data);
  call.body = bodyOf(data, json, std::move(call.files));
  return signedRequest("POST", endpoint, std::move(call), signedBody);
}

nlohmann::json DeviceAPIHandler::put(const std::string& endpoint, const nlohmann::json& data,
                                     const ApiOptions& options) {
  ApiCall call = readApiOptions(options);
  std::optional<std::string> signedBody;
  // Empty data such as {} is signed as no body.
  if (data.is_string())
    signedBody = data.get<std::string>();
  else if (!data.is_null() && !data.empty())
    signedBody = renderedData(data);
  call.body = bodyOf(data, nullptr, std::move(call.files));
  return signedRequest("PUT", endpoint, std::move(call), signedBody);
}

nlohmann::json DeviceAPIHandler::handle(const std::string& method, const std::string& endpoint, const ApiCall& call,
                                        net::HttpClient* session) {
  // Only 400, 401 and 403 are translated. 403 becomes UnauthorizedError, 400 and 401 become
  // UnauthenticatedError, each with the HTTP error nested inside it; every other status is
  // rethrown unchanged.
  try {
    return DefaultAPIHandler::handle(method, endpoint, call, session);
  } catch (const net::HttpStatusError& e) {
    const long status = e.status();
    if (status != 400 && status != 401 && status != 403) throw;
    const std::string message = errorAnswerMessage(status, e.response().body);
    const int code = static_cast<int>(status);
    if (status == 403) std::throw_with_nested(UnauthorizedError(message, code, e.response().body));
    std::throw_with_nested(UnauthenticatedError(message, code, e.response().body));
  }
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------
std::shared_ptr<DefaultAPIHandler> createAPIHandler(const std::optional<std::string>& apiType,
                                                    const std::optional<std::string>& baseUrl,
                                                    DeviceCredentials credentials) {
  // A "device" handler gets the credentials and throws if any is missing; any other type name
  // throws out_of_range.
  if (!apiType || *apiType == "default") return std::make_shared<DefaultAPIHandler>(baseUrl);
  if (*apiType == "device") return std::make_shared<DeviceAPIHandler>(baseUrl, std::move(credentials));
  throw std::out_of_range("Unknown API handler type: " + *apiType);
}

namespace {
std::optional<std::string> textOption(const ApiOptions& options, const char* name) {
  const auto found = options.find(name);
  if (found == options.end() || found->second.is_null()) return std::nullopt;
  if (!found->second.is_string())
    throw std::invalid_argument(std::string("API handler option ") + name + " must be text");
  return found->second.get<std::string>();
}
}  // namespace

std::shared_ptr<APIHandler> createAPIHandler(const std::optional<std::string>& apiType, const ApiOptions& options,
                                             const CryptoMaker& makeCrypto) {
  // Names are checked before any is read, so one misspelt option fails the whole creation.
  for (const auto& [name, value] : options) {
    static const std::vector<std::string> known{"baseUrl",    "sessionToken", "deviceId",
                                                "privateKey", "serverTime",   "crypto"};
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw std::invalid_argument("Unknown API handler option: " + name);
  }
  DeviceCredentials credentials;
  credentials.sessionToken = textOption(options, "sessionToken");
  credentials.deviceId = textOption(options, "deviceId");
  credentials.privateKey = textOption(options, "privateKey");
  // A serverTime that is not a number is skipped, so a device handler then fails for missing
  // credentials.
  if (const auto time = options.find("serverTime"); time != options.end() && time->second.is_number())
    credentials.serverTime = time->second.get<std::int64_t>();
  // A crypto backend is made only for the device type and a non-empty backend name; the default
  // handler never calls makeCrypto.
  if (const auto backend = textOption(options, "crypto"); backend && !backend->empty() && apiType == "device")
    credentials.crypto = makeCrypto(*backend);
  return createAPIHandler(apiType, textOption(options, "baseUrl"), std::move(credentials));
}

}  // namespace tvx
