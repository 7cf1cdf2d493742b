// HTTP Basic authentication of every request, before routing.
#include <string>

#include "core/codec/Base64.h"
#include "core/codec/Utf8.h"
#include "server/Auth.h"
#include "server/DownloadHandler.h"

namespace tvx {

// Passes every request when no password is configured; otherwise takes the header's Basic
// credentials, decodes them as base64 and UTF-8, splits them into user and password and compares
// both. Each failure logs a warning, sends the 401 challenge and returns false.
bool AuthMixin::handleAuthentication() {
  const auto& expectedPassword = _expectedAuthPassword();
  // An empty password turns the check off even when a user name is set.
  if (!expectedPassword || expectedPassword->empty()) return true;

  const auto header = _authorizationHeader();
  // rfind at position 0 is a prefix test, and it is case-sensitive: "basic ..." is challenged.
  if (!header || header->rfind("Basic ", 0) != 0) {
    _authLogger()->warning("Authentication challenge sent: No or invalid auth header");
    sendAuthChallenge();
    return false;
  }

  std::string username;
  std::string password;
  try {
    // The second piece of the header split at single spaces.
    const std::size_t start = header->find(' ') + 1;
    const std::size_t end = header->find(' ', start);
    // With "Basic ABC DEF" the encoded part is "ABC"; without a second space it runs to the end.
    const std::string encoded = header->substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string decoded = base64DecodeLenient(encoded);
    if (!isValidUtf8(decoded)) throw std::invalid_argument("'utf-8' codec can't decode the credentials");
    // The split is at the first colon, so "u:a:b" gives user "u" and password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("no ':' between user name and password");
    username = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
  } catch (const std::exception& e) {
    _authLogger()->warning(std::string("Error decoding credentials: ") + e.what());
    sendAuthChallenge();
    return false;
  }

  // An unset user is compared as empty, so then only an empty user name matches.
  const std::string expectedUser = _expectedAuthUser().value_or("");
  // Both comparisons always run, each in constant time, so timing tells nothing about which failed.
  const bool userMatches = constantTimeEquals(username, expectedUser);
  const bool passwordMatches = constantTimeEquals(password, *expectedPassword);
  if (userMatches && passwordMatches) {
    _authLogger()->info("Authentication successful for user: '" + username + "'");
    return true;
  }
  _authLogger()->warning("Authentication failed: Invalid credentials for user '" + username + "'");
  sendAuthChallenge();
  return false;
}

void AuthMixin::sendAuthChallenge() {
  send_response(401);
  send_header("WWW-Authenticate", std::string("Basic realm=\"") + REALM + "\"");
  send_header("Content-type", "text/html; charset=utf-8");
  end_headers();
  write("<html><body><h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p></body></html>");
}

std::optional<std::string> DownloadHandler::_authorizationHeader() const { return request_.header("Authorization"); }
const std::optional<std::string>& DownloadHandler::_expectedAuthUser() const { return server_.authUser(); }
const std::optional<std::string>& DownloadHandler::_expectedAuthPassword() const { return server_.authPassword(); }

}  // namespace tvx
