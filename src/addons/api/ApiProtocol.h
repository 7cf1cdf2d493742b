// The text rules of the service API client: the base URL, endpoint paths, the device signature's
// message, the message of an error answer and the CSRF token of a form page. Kept free of
// sockets so that the fuzz target can link them alone. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvx {

// The first path segment of every endpoint unless a caller names another one or none.
inline constexpr const char* DEFAULT_NAMESPACE = "api";
// Signing covers at most this many bytes of a body: all of a short one, else both ends.
inline constexpr std::size_t SIGNED_BODY_LIMIT = 256;

// The service's base URL for a value of FILESHARE_TEST (nullopt: unset or empty): exactly "True"
// selects the local development server, a value with "://" is taken unchanged (a trailing slash
// stays and doubles the slash in every URL), anything else the configured service: the
// TVX_SERVICE_URL setting (an empty one counts as unset), else the build's public service.
std::string serviceBaseUrl(const std::optional<std::string>& fileshareTest,
                           const std::optional<std::string>& configured = std::nullopt);

// "/{namespace}/{endpoint}", or "/{endpoint}" without a namespace (nullopt or empty); one leading
// "/" of the endpoint is dropped. Query text inside the endpoint stays as it is.
std::string endpointPath(const std::string& endpoint, const std::optional<std::string>& ns);

// JSON text without any whitespace, members in the value's own order, every non-ASCII character
// as a \u escape: the form whose hash a device request signs, whatever spacing goes on the wire.
std::string compactJSON(const nlohmann::json& value);
std::string compactJSON(const nlohmann::ordered_json& value);

// What of a body is hashed: the whole body up to SIGNED_BODY_LIMIT bytes, else its first and last
// SIGNED_BODY_LIMIT / 2 bytes, so that signing costs the same for any size.
std::string signedBodySample(std::string_view body);

// "{METHOD} {path}\n{timestamp}\n{BLAKE2b-512 hex of the body sample}"; the method in upper case.
std::string signingMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                           std::string_view body);

// The text of an error answer: the "message" member of a JSON object ("Request failed" when it
// has none), or "HTTP {status} error" when the body is not JSON or nested too deeply. The
// message is cleaned for the terminal (core/codec/Utf8.h, printable).
std::string errorAnswerMessage(long status, const std::string& body);

// The value of the first name="csrfmiddlewaretoken" value="..." pair of a form page that has a
// closing quote on the same line (the token is never empty); nullopt when there is none.
std::optional<std::string> findCsrfToken(std::string_view page);

}  // namespace tvx
