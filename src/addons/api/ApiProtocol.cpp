/*
 * Implements the text rules declared in ApiProtocol.h: choosing the base URL, joining namespace
 * and endpoint into a path, the compact JSON that is hashed, the sample of a body and the message
 * a device signs, the text of an error answer, and the scan of a form page for its CSRF token.
 */
#include "addons/api/ApiProtocol.h"

#include <algorithm>
#include <cctype>

#include "core/BuildSettings.h"
#include "core/codec/Blake2b.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Utf8.h"

namespace tvx {

std::string serviceBaseUrl(const std::optional<std::string>& fileshareTest,
                           const std::optional<std::string>& configured) {
  // Only the exact text "True" selects the local server; "true" or "1" fall through to the later
  // rules.
  if (fileshareTest == "True") return "http://127.0.0.1:8000";
  if (fileshareTest && fileshareTest->find("://") != std::string::npos) return *fileshareTest;
  if (configured && !configured->empty()) return *configured;
  return build::SERVICE_URL;
}

std::string endpointPath(const std::string& endpoint, const std::optional<std::string>& ns) {
  // One leading slash is dropped, so "/tunnels" and "tunnels" with ns "api" both give
  // "/api/tunnels"; "//x" keeps its second slash and gives "/api//x".
  const std::string_view name = endpoint.starts_with('/') ? std::string_view(endpoint).substr(1) : endpoint;
  if (ns && !ns->empty()) return "/" + *ns + "/" + std::string(name);
  return "/" + std::string(name);
}

namespace {
template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true);
}
}  // namespace

std::string compactJSON(const nlohmann::json& value) { return compact(value); }
std::string compactJSON(const nlohmann::ordered_json& value) { return compact(value); }

std::string signedBodySample(std::string_view body) {
  // For a 300-byte body, half is 128: bytes 0 to 127 and 172 to 299 are hashed, and the middle 44
  // bytes are not.
  if (body.size() <= SIGNED_BODY_LIMIT) return std::string(body);
  constexpr std::size_t half = SIGNED_BODY_LIMIT / 2;
  std::string sample;
  sample.reserve(SIGNED_BODY_LIMIT);
  sample.append(body.substr(0, half));
  sample.append(body.substr(body.size() - half));
  return sample;
}

std::string signingMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                           std::string_view body) {
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The digest length of 64 bytes gives a 128-character hex hash on the last line of the message.
  return upper + " " + std::string(path) + "\n" + std::to_string(timestamp) + "\n" +
         blake2bHex(signedBodySample(body), 64);
}

std::string errorAnswerMessage(long status, const std::string& body) {
  nlohmann::json answer;
  try {
    answer = parseJsonNoDeeperThan(body, MAX_EXTERNAL_JSON_DEPTH);
  } catch (const std::exception&) {  // not JSON, too deep, a number out of range
    return "HTTP " + std::to_string(status) + " error";
  }
  // A JSON answer that is not an object, such as an array or a bare string, yields the fixed text.
  if (!answer.is_object()) return "Request failed";
  const auto member = answer.find("message");
  if (member == answer.end()) return "Request failed";
  // The message reaches the user's terminal in the error report.
  return printable(member->is_string() ? member->get<std::string>() : member->dump());
}

std::optional<std::string> findCsrfToken(std::string_view page) {
  constexpr std::string_view pair = R"(name="csrfmiddlewaretoken" value=")";
  // The search resumes one byte past each match, so a later pair is still tried after an earlier
  // one is rejected.
  for (auto at = page.find(pair); at != std::string_view::npos; at = page.find(pair, at + 1)) {
    const std::size_t start = at + pair.size();
    // At least one character, then the next quote, all on one line.
    if (start >= page.size() || page[start] == '\n') continue;
    // The character at start always belongs to the token, and the closing quote is searched from
    // the byte after it.
    const auto end = page.find_first_of("\"\n", start + 1);
    if (end != std::string_view::npos && page[end] == '"') return std::string(page.substr(start, end - start));
  }
  return std::nullopt;
}

}  // namespace tvx
