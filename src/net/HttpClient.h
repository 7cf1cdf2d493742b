// The program's HTTP client (libcurl underneath): JSON, form, multipart, raw and file-range
// bodies; a cookie session per client; connect, total and low-speed limits kept apart; requests
// cancelled from another thread; keep-alive connections. Every request honours TVX_CONNECT_TO
// (the host overrides of net/ConnectTo.h) and SSL_CERT_FILE (the trusted certificates).
//
// Threads: an HttpClient may be used from several threads at once; each request blocks its
// calling thread until the answer, an error or cancellation, and nothing of it runs on after the
// call returns. Concurrent requests take separate connections; requests in a row reuse one.
// The client must outlive the calls made on it. CancelToken::cancel may come from any thread.
//
// Typical use:
//   HttpClient client({.limits = {.connect = 10s}});
//   auto answer = client.post(url, Body::json({{"uid", uid}}), {.headers = {{"Authorization", token}},
//                                                                .limits = {.total = 60s}});
//   answer.raiseForStatus();
//   auto reply = answer.json();
//
// Errors of a request:
//   TransportError (a ConnectionError)  no connection, TLS failure, connection lost, a limit hit
//                                       (timedOut() true for the time limits), an answer body or
//                                       its headers longer than allowed, any other libcurl failure
//   CancelledError                      the request's CancelToken was cancelled
//   InvalidRequestError                 a malformed URL, a scheme not allowed, a header name or value
//                                       that would break the request (an std::invalid_argument)
//   std::system_error                   a FileRange body could not be opened or read
//   HttpStatusError                     only from Response::raiseForStatus (status 400 and above)
//   nlohmann::json::parse_error         only from Response::json, naming the request
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/CancelToken.h"
#include "net/NetErrors.h"

namespace tvx::net {

// Name-value pairs kept in the order given: headers, form fields, query parameters.
using Fields = std::vector<std::pair<std::string, std::string>>;

// `length` bytes of a file from `offset` on, read while the request goes out (never held whole).
struct FileRange {
  std::filesystem::path path = {};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One part of a multipart/form-data body: a plain field, or a file part when `filename` is set.
struct Part {
  std::string name = {};
  std::variant<std::string, FileRange> content = {};
  std::optional<std::string> filename = {};
  std::string contentType = {};  // empty: none

  static Part field(std::string name, std::string value);
  static Part file(std::string name, std::string filename, std::string bytes,
                   std::string contentType = "application/octet-stream");
  static Part file(std::string name, std::string filename, FileRange range,
                   std::string contentType = "application/octet-stream");
};

// What a request sends. A caller's own "Content-Type" header wins over the body's type.
class Body {
 public:
  using Content = std::variant<std::monostate, std::string, std::vector<Part>, FileRange>;

  Body() = default;  // none
  // JSON text with a space after each ',' and ':' (the text other clients of the service send).
  static Body json(const nlohmann::json& value);
  static Body json(const nlohmann::ordered_json& value);
  // application/x-www-form-urlencoded, fields in the order given.
  static Body form(const Fields& fields);
  static Body multipart(std::vector<Part> parts);
  // Bytes as they are; no Content-Type unless one is given.
  static Body bytes(std::string data, std::string contentType = {});
  static Body file(FileRange range, std::string contentType = {});

  bool empty() const { return std::holds_alternative<std::monostate>(content_); }
  const Content& content() const { return content_; }
  const std::string& contentType() const { return contentType_; }

 private:
  Body(Content content, std::string contentType) : content_(std::move(content)), contentType_(std::move(contentType)) {}
  Content content_;
  std::string contentType_;
};

// Ends a transfer that moves fewer than bytesPerSecond for `duration`: a stalled peer is dropped
// while a slow but moving upload of any length goes on. libcurl samples the speed once a second
// over the last five seconds: a peer that stops dead after sending is noticed up to five seconds
// late, and a duration under two seconds may cut a transfer whose first byte is still coming.
struct LowSpeedLimit {
  std::uint32_t bytesPerSecond = 1;
  std::chrono::seconds duration{60};
};

// Each unset field means no limit of that kind (libcurl's own 300 s for connecting).
struct Limits {
  std::optional<std::chrono::milliseconds> connect = {};  // until the connection is up, TLS included
  std::optional<std::chrono::milliseconds> total = {};    // the whole exchange, however busy
  std::optional<LowSpeedLimit> lowSpeed = {};
  // The longest body kept of an answer with a status below 400: a longer one fails the request
  // (TransportError, not timedOut) as soon as it passes the limit, without reading the rest.
  std::optional<std::size_t> answerBytes = {};
  // The same for a status of 400 and above, whose body only says why: a longer one is cut at the
  // limit, the connection dropped, and the answer returned with what was read.
  std::optional<std::size_t> errorAnswerBytes = {};
};

struct RequestOptions {
  Fields query = {};    // appended to the URL, form-encoded
  Fields headers = {};  // sent in this order; an empty value sends the header empty; "Expect" is dropped
  Limits limits = {};   // each field set here replaces the client's
  CancelToken cancel = {};
};

struct Request {
  std::string method = "GET";  // sent as written
  std::string url = {};
  Body body = {};
  RequestOptions options = {};
};

class Response {
 public:
  std::string method;
  std::string url;  // the URL requested, query included
  long status = 0;
  Fields headers;  // of the final answer, in the order received
  std::string body;

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status < 400; }
  // Throws HttpStatusError for a status of 400 or above; returns itself otherwise.
  const Response& raiseForStatus() const;
  // The body as JSON, nested no deeper than MAX_EXTERNAL_JSON_DEPTH (core/InputLimits.h); a body
  // that is not JSON, or is deeper, throws nlohmann::json::parse_error naming the request.
  nlohmann::json json() const;
  nlohmann::ordered_json orderedJson() const;
};

// An answer with a status of 400 or above, kept whole for the caller to read.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(Response response);
  const Response& response() const { return response_; }
  long status() const { return response_.status; }

 private:
  Response response_;
};

// Sets up libcurl and the TLS library under it, once per process (every client does this on
// first use too). The program's lifetime owner calls it first, so that their own exit clean-up,
// which runs after main has returned, comes after everything that uses them has stopped.
void initialiseNetworkLibrary();

struct ClientOptions {
  Limits limits = {};
  std::string userAgent = {};            // empty: no User-Agent header
  std::string protocols = "http,https";  // the schemes a URL may use, as libcurl's CURLOPT_PROTOCOLS_STR
  bool keepCookies = true;               // cookies set by answers go back with later requests of this client
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Redirects are not followed: a 3xx answer is returned as it is.
  Response send(const Request& request);

  Response get(const std::string& url, RequestOptions options = {});
  Response head(const std::string& url, RequestOptions options = {});
  Response post(const std::string& url, Body body = {}, RequestOptions options = {});
  Response put(const std::string& url, Body body = {}, RequestOptions options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx::net
