/*
 * Opens tunnels to the built-in relay and runs their lifetime. Settings come from environment
 * variables over build values, and the relay secret is unscrambled with a repeated XOR key. Relays
 * are checked with an HTTPS request, and failures become short readable reasons. start() checks
 * the relay, makes a Bore client, hands it to an AsyncTunnelThread and waits on a one-shot
 * TunnelResultQueue for the public link. cancelStart() puts a failure into that queue, and stop(),
 * start() failures and the destructor all go through _cleanup under lock_.
 */
#include "tunnel/TunnelRunner.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/BuildSettings.h"
#include "core/Environment.h"
#include "core/codec/Base64.h"
#include "net/HttpClient.h"
#include "net/NetErrors.h"
#include "tunnel/AsyncTunnelThread.h"
#include "tunnel/BoreClient.h"

namespace tvx {

// ---------------------------------------------------------------------------
// Result queue
// ---------------------------------------------------------------------------
void TunnelResultQueue::put(TunnelResult result) {
  {
    std::lock_guard lock(mutex_);
    // The first result wins, so a cancel that lands just after success cannot turn it into a
    // failure.
    if (result_) return;  // one message only; later ones have nobody to read them
    result_ = std::move(result);
  }
  ready_.notify_all();
}

std::optional<TunnelResult> TunnelResultQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a result put before get began. A time-out gives
  // nullopt.
  if (!ready_.wait_for(lock, timeout, [this] { return result_.has_value(); })) return std::nullopt;
  // The result is copied and kept, so a second get returns the same value at once.
  return result_;
}

// ---------------------------------------------------------------------------
// Settings of the built-in relay
// ---------------------------------------------------------------------------
namespace {

std::string settingOrEnv(const char* env, const char* builtIn) { return envValue(env).value_or(builtIn); }

// Each byte as the character with that code point, written as UTF-8.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte at or above 0x80 becomes two bytes. For example, 0xE9 becomes 0xC0|(0xE9>>6) =
      // 0xC3 followed by 0x80|(0xE9&0x3F) = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The setting may be wrapped over several lines.
std::string decodeSecretSetting(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  auto bytes = base64Decode(clean);
  if (!bytes) throw std::invalid_argument("The built-in tunnel secret is not valid base64");
  return std::move(*bytes);
}

// UTF-8 length in characters (code points).
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

std::string builtinTunnelHost() { return settingOrEnv("TVX_BUILTIN_TUNNEL", build::BUILTIN_TUNNEL); }
std::string tunnelSecretKey() { return settingOrEnv("TVX_TUNNEL_SECRET_KEY", build::TUNNEL_SECRET_KEY); }

std::string builtinTunnelSecret() {
  const std::string scrambled =
      decodeSecretSetting(settingOrEnv("TVX_BUILTIN_TUNNEL_SECRET", build::BUILTIN_TUNNEL_SECRET));
  // An empty setting gives an empty secret without needing a key.
  if (scrambled.empty()) return {};
  return decryptXOR(latin1ToUtf8(scrambled));
}

std::string decryptXOR(const std::string& text) { return decryptXOR(text, tunnelSecretKey()); }

std::string decryptXOR(const std::string& text, const std::string& key) {
  if (text.empty()) return {};
  // An empty key would make characterCount(key) zero and the division below fail, so it is refused
  // here.
  if (key.empty()) throw std::invalid_argument("The XOR key is empty");
  // The count is in characters, plus one, so the key covers the text. For example, a 10-character
  // text and a 4-character key give 10/4+1 = 3 repeats, or 12 key characters.
  const std::size_t repeats = characterCount(text) / characterCount(key) + 1;
  std::string repeated;
  repeated.reserve(key.size() * repeats);
  for (std::size_t i = 0; i < repeats; ++i) repeated += key;
  std::string bytes;
  // The XOR runs byte by byte over the shorter of the two byte strings, and its result is
  // re-encoded as UTF-8.
  const std::size_t n = std::min(text.size(), repeated.size());
  bytes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(text[i] ^ repeated[i]);
  return latin1ToUtf8(bytes);
}

// ---------------------------------------------------------------------------
// Reachability probe
// ---------------------------------------------------------------------------
bool probeHttps(const std::string& host, std::chrono::milliseconds timeout, const CancelToken& cancel) {
  return !probeFailure(host, timeout, cancel);
}

std::optional<std::string> probeFailure(const std::string& host, std::chrono::milliseconds timeout,
                                        const CancelToken& cancel) {
  net::Limits limits;
  // A zero or negative timeout leaves the client's default total limit in place.
  if (timeout.count() > 0) limits.total = timeout;
  net::HttpClient client({.limits = limits, .protocols = "https", .keepCookies = false});
  try {
    // Returning from get counts as reachable; the answer itself is not looked at.
    client.get("https://" + host + "/", {.cancel = cancel});
    return std::nullopt;
  } catch (const net::InvalidRequestError&) {
    // This clause comes before the general one, so a host name the client rejects gets its own
    // message. Exceptions that are not runtime_error propagate.
    return "the relay's name \"" + host + "\" is not a valid host name";
  } catch (const std::runtime_error& e) {
    return connectFailureReason(e);  // no connection, TLS refused, time-out, libcurl itself failing
  }
}

// ---------------------------------------------------------------------------
// Failure reasons
// ---------------------------------------------------------------------------
namespace {
bool containsCaseless(std::string text, std::string part) {
  const auto lower = [](std::string& t) {
    // Both strings are copies, so lowercasing them leaves the caller's text alone.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(text);
  lower(part);
  return text.find(part) != std::string::npos;
}

constexpr const char* UNTRUSTED = "the relay's certificate is not trusted";
constexpr const char* NAME_MISMATCH = "the relay's certificate is for another name";
constexpr const char* REFUSED = "the relay refused the connection";
constexpr const char* NO_ANSWER = "the relay did not answer";
constexpr const char* UNKNOWN_HOST = "the relay's address could not be found";
constexpr const char* UNREACHABLE = "the relay could not be reached";
}  // namespace

std::string connectFailureReason(const std::exception& error) {
  // The checks run from the most specific kind to the least, and the last line gives a generic
  // reason for anything unrecognised.
  if (const auto* certificate = dynamic_cast<const net::CertificateError*>(&error))
    return certificate->nameMismatch() ? NAME_MISMATCH : UNTRUSTED;
  if (dynamic_cast<const net::TimeoutError*>(&error)) return NO_ANSWER;
  if (const auto* transport = dynamic_cast<const net::TransportError*>(&error)) {
    switch (transport->code()) {
      case CURLE_PEER_FAILED_VERIFICATION:
        // libcurl tells the two apart only in its text.
        return containsCaseless(error.what(), "subject name") || containsCaseless(error.what(), "does not match")
                   ? NAME_MISMATCH
                   : UNTRUSTED;
      case CURLE_SSL_CACERT_BADFILE:
        return "this system's list of trusted certificates could not be read";
      case CURLE_COULDNT_CONNECT:
        return REFUSED;
      case CURLE_OPERATION_TIMEDOUT:
        return NO_ANSWER;
      case CURLE_COULDNT_RESOLVE_HOST:
        return UNKNOWN_HOST;
      default:
        return "the connection to the relay failed";
    }
  }
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    const auto code = system->code();
    if (code == boost::asio::error::connection_refused) return REFUSED;
    if (code == boost::asio::error::timed_out) return NO_ANSWER;
    if (code == boost::asio::error::host_not_found || code == boost::asio::error::host_not_found_try_again)
      return UNKNOWN_HOST;
    // Codes not matched above fall to their broader kind from classifyError.
    if (classifyError(code) == ErrorKind::CONNECTION_FAILED) return UNREACHABLE;
    if (classifyError(code) == ErrorKind::CONNECTION_LOST) return "the relay closed the connection";
  }
  if (dynamic_cast<const ConnectionError*>(&error)) return "the relay did not answer as expected";
  return "the connection to the relay failed";
}

std::string relayRefusalReason(const std::string& relayText) {
  // Any relay text mentioning "secret", in any case, is reported as a refused secret.
  if (containsCaseless(relayText, "secret")) return "the relay refused this program's secret";
  return "the relay refused the tunnel (" + relayText + ")";
}

// ---------------------------------------------------------------------------
// TunnelRunner
// ---------------------------------------------------------------------------
TunnelRunner::TunnelRunner(std::uint64_t fileSize, TunnelTimeouts timeouts)
    : logger_(getLogger("tvx.tunnel.runner")), fileSize_(fileSize), timeouts_(timeouts) {}

namespace {
const TunnelRunner& checkedBase(const std::unique_ptr<TunnelRunner>& base) {
  // Called twice in the delegating constructor below, and each call throws before a null base is
  // dereferenced.
  if (!base) throw std::invalid_argument("The base runner kind made no runner");
  return *base;
}
}  // namespace

TunnelRunner::TunnelRunner(const std::unique_ptr<TunnelRunner>& base)
    : TunnelRunner(checkedBase(base).fileSize(), checkedBase(base).timeouts()) {}

TunnelRunner::~TunnelRunner() {
  try {
    // The destructor catches and logs, so a failing clean-up never escapes it.
    stop();
  } catch (const std::exception& e) {
    if (logger_) logger_->error(std::string("Error during tunnel cleanup: ") + e.what(), &e);
  }
}

std::shared_ptr<TunnelClient> TunnelRunner::createClient(int localPort, const ClientOptions& options) {
  const std::string host = builtinTunnelHost();
  // The relay is checked before any client is made, and the reason for a failure travels with the
  // TunnelFailure.
  if (const auto unreachable = probeFailure(host, timeouts_.probe))
    throw TunnelFailure("Cannot connect to any Talvero server.", *unreachable);
  return makeBoreClient(localPort, host, builtinTunnelSecret(), options);
}

std::shared_ptr<TunnelClient> TunnelRunner::makeBoreClient(int localPort, const std::string& relayHost,
                                                           const std::string& secret,
                                                           const ClientOptions& options) const {
  BoreClientArgs args;
  args.localhost = "127.0.0.1";
  args.localPort = localPort;
  args.remoteHost = relayHost;
  args.remotePort = 0;
  args.secret = secret;
  args.verbose = false;
  args.debug = false;
  args.useHttps = true;
  // A per-client network timeout overrides the runner's.
  args.networkTimeout = options.networkTimeout.value_or(timeouts_.network);
  if (options.bufferSize) args.bufferSize = *options.bufferSize;
  args.logTap = options.logTap;
  return std::make_shared<BoreClient>(std::move(args));
}

std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> TunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
  auto asyncClient = std::dynamic_pointer_cast<AsyncTunnelClient>(client);
  if (!asyncClient) throw std::invalid_argument("The tunnel client is not an asynchronous client");
  auto queue = std::make_shared<TunnelResultQueue>();
  // The thread receives the lost handler set at this moment; a handler set later does not reach
  // it.
  return {std::make_unique<AsyncTunnelThread>(queue, std::move(asyncClient), timeouts_.kill, lostHandler_), queue};
}

namespace {
// The network location of an absolute URL: host, and ":port" when it has one.
std::string networkLocation(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string location = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const auto at = location.rfind('@'); at != std::string::npos) location.erase(0, at + 1);
  return location;
}
}  // namespace

std::pair<std::string, std::string> TunnelRunner::start(int localPort) {
  {
    std::lock_guard lock(lock_);
    // This cheap check comes before the slow createClient. The check under the lock below is the
    // one that counts.
    if (tunnelThread_) throw std::runtime_error("Tunnel already started");
  }
  try {
    auto client = createClient(localPort);
    auto [thread, queue] = createTunnelThread(std::move(client));
    {
      std::lock_guard lock(cancelMutex_);
      startQueue_ = queue;
      // Both the queue store and the flag are under cancelMutex_, so a cancelStart either finds
      // the queue or has set cancelled_ and is replayed here.
      if (cancelled_) queue->put({false, std::nullopt});
    }
    // Shared with the member so that a concurrent stop() cannot pull it away from under us.
    std::shared_ptr<TunnelThread> started = std::move(thread);
    {
      std::lock_guard lock(lock_);
      // A second start may have installed its thread while this one was creating its client.
      if (tunnelThread_) throw std::runtime_error("Tunnel already started");
      tunnelThread_ = started;
    }
    started->start();
    const auto result = queue->get(timeouts_.start);
    if (!result) throw ConnectionError("Tunnel server timeout.");
    // A cancel arrives as {false, nullopt}. It becomes the thread's own error when there is one,
    // else "Tunnel connection failed".
    if (!result->first || !result->second) {
      if (auto error = started->error()) std::rethrow_exception(error);
      throw ConnectionError("Tunnel connection failed");
    }
    std::string link = *result->second;
    if (link.empty() || link.back() != '/') link += '/';
    std::string domain = networkLocation(link);
    logger_->info("Tunnel connected: " + link);
    return {std::move(domain), std::move(link)};
  } catch (...) {
    // Any failure, time-out or cancel included, tears down the thread before the error goes on.
    _cleanup();
    throw;
  }
}

void TunnelRunner::stop() { _cleanup(); }

void TunnelRunner::cancelStart() {
  // The token is cancelled first, so probes watching it stop even before a queue exists.
  startCancel_.cancel();
  std::lock_guard lock(cancelMutex_);
  cancelled_ = true;
  // A queue that no longer exists means start is over, and nothing is put.
  if (auto queue = startQueue_.lock()) queue->put({false, std::nullopt});
}

void TunnelRunner::_cleanup() {
  // Held throughout, so that a start() racing with this clean-up waits instead of seeing a
  // half-stopped tunnel.
  std::lock_guard lock(lock_);
  if (!tunnelThread_) return;
  try {
    // exchange(false) clears the request, so each request drains at most once.
    if (drainNext_.exchange(false)) tunnelThread_->drain(timeouts_.drain);
    tunnelThread_->kill();
    // A thread that outlives the join time-out only logs a warning, and clean-up goes on.
    if (!tunnelThread_->join(timeouts_.join)) logger_->warning("Tunnel thread did not terminate cleanly");
  } catch (const std::exception& e) {
    logger_->error(std::string("Error during tunnel cleanup: ") + e.what(), &e);
  }
  // Destroying the thread object ends a thread that is still running (its loop is stopped).
  tunnelThread_.reset();
}

}  // namespace tvx
