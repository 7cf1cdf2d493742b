/*
 * Reports log records to a Sentry-style error endpoint from a background thread. Dsn::parse splits
 * the configured DSN into the parts that storeUrl and authHeader reassemble. Client::capture turns
 * a record into JSON and queues it up to a limit, and one worker thread sends the queue through a
 * Transport. That Transport is either passed in or made by the factory registered with
 * setTransportFactory. One client per process lives in a guarded global: initialize creates it and
 * registers flushAtExit, which is then called at the errorReports exit stage, and captureRecord
 * passes records to it.
 */
#include "core/Sentry.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/ProcessExit.h"
#include "core/codec/Hex.h"
#include "core/codec/Random.h"

namespace tvx::sentry {

// ---------------------------------------------------------------------------
// DSN
// ---------------------------------------------------------------------------
Dsn Dsn::parse(const std::string& text) {
  auto fail = [&](const char* why) { return std::invalid_argument(std::string("Invalid DSN: ") + why); };
  Dsn dsn;
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) throw fail("no scheme");
  dsn.scheme = text.substr(0, schemeEnd);
  if (dsn.scheme != "http" && dsn.scheme != "https") throw fail("scheme must be http or https");

  const std::string rest = text.substr(schemeEnd + 3);
  const auto at = rest.find('@');
  if (at == std::string::npos) throw fail("no public key");
  const std::string user = rest.substr(0, at);
  // Anything after ':' in the user part is dropped; only the public key is kept.
  dsn.publicKey = user.substr(0, user.find(':'));
  if (dsn.publicKey.empty()) throw fail("no public key");

  const std::string location = rest.substr(at + 1);
  const auto slash = location.find('/');
  if (slash == std::string::npos) throw fail("no project id");
  std::string hostPort = location.substr(0, slash);
  std::string path = location.substr(slash);  // begins with '/'
  // The query, fragment and trailing slashes are removed, so ".../42/?x" still ends in project id
  // "42".
  if (auto query = path.find_first_of("?#"); query != std::string::npos) path.erase(query);
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  std::string port;
  if (!hostPort.empty() && hostPort.front() == '[') {  // [v6] or [v6]:port
    const auto close = hostPort.find(']');
    if (close == std::string::npos) throw fail("bad host");
    // An IPv6 host keeps its brackets, so storeUrl can append it as it stands.
    dsn.host = hostPort.substr(0, close + 1);
    const std::string after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw fail("bad host");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) throw fail("bad port");
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string::npos) {
    dsn.host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (port.empty()) throw fail("bad port");
  } else {
    dsn.host = hostPort;
  }
  if (!port.empty()) {
    // Limiting the port to 5 digits keeps std::stoi from throwing out_of_range, and the range
    // check then rejects values such as 0 or 99999.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw fail("bad port");
    dsn.port = std::stoi(port);
    if (dsn.port < 1 || dsn.port > 65535) throw fail("bad port");
  }
  if (dsn.host.empty()) throw fail("no host");

  // The last path segment is the project id and the rest is the prefix. "/42" gives path "" and
  // "/base/42" gives "/base"; a bare "/" leaves no project id.
  const auto lastSlash = path.rfind('/');
  dsn.projectId = path.substr(lastSlash + 1);
  dsn.path = path.substr(0, lastSlash);
  if (dsn.projectId.empty()) throw fail("no project id");
  return dsn;
}

std::string Dsn::storeUrl() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  return url + path + "/api/" + projectId + "/store/";
}

std::string Dsn::authHeader(const std::string& clientName) const {
  return "Sentry sentry_version=7, sentry_client=" + clientName + ", sentry_key=" + publicKey;
}

// ---------------------------------------------------------------------------
// Event
// ---------------------------------------------------------------------------
std::string eventJson(const LogRecord& record, const std::string& release, const std::string& eventId,
                      double timestamp) {
  // Every level other than ERROR is sent as "warning".
  nlohmann::json event{
      {"event_id", eventId},
      {"timestamp", timestamp},
      {"platform", "native"},
      {"level", record.level == LogLevel::ERROR ? "error" : "warning"},
      {"logger", record.logger},
      {"release", "tvx@" + release},
      {"logentry", {{"formatted", record.message}}},
      {"extra", {{"message", record.rawMessage}}},
  };
  // The exception entry is added only when the record carries a type or text.
  if (!record.exceptionType.empty() || !record.exceptionText.empty()) {
    event["exception"] = {
        {"values", nlohmann::json::array({{{"type", record.exceptionType}, {"value", record.exceptionText}}})}};
  }
  // The replace handler substitutes invalid UTF-8 in messages instead of letting dump throw.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// 16 random bytes, hex-encoded into 32 characters.
std::string newEventId() { return hexEncode(randomBytes(16)); }

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

TransportFactory& transportFactory() {
  static TransportFactory factory;
  return factory;
}

// Returns null when no factory is set; such a client drops every event in send.
std::unique_ptr<Transport> makeTransport() {
  std::lock_guard lock(factoryMutex());
  return transportFactory() ? transportFactory()() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------
void setTransportFactory(TransportFactory factory) {
  std::lock_guard lock(factoryMutex());
  transportFactory() = std::move(factory);
}

// The worker starts at once and waits for events; close or the destructor stops and joins it.
Client::Client(Dsn dsn, std::string release, std::size_t maxQueued, std::unique_ptr<Transport> transport)
    : dsn_(std::move(dsn)),
      release_(std::move(release)),
      maxQueued_(maxQueued),
      transport_(transport ? std::move(transport) : makeTransport()) {
  worker_ = std::thread([this] { run(); });
}

Client::~Client() { close(); }

void Client::capture(const LogRecord& record) {
  // The JSON is built before the lock is taken, so other threads wait only for the push.
  std::string body = eventJson(record, release_, newEventId(), nowSeconds());
  std::lock_guard lock(mutex_);
  // Once closing has begun, or the queue holds maxQueued events, new events are dropped.
  if (stopping_ || queue_.size() >= maxQueued_) return;
  queue_.push_back(std::move(body));
  wake_.notify_one();
}

// Returns true once nothing is queued and no send is in progress, or false if the timeout passes
// first.
bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

// Gives queued events up to `timeout` to leave, then discards the rest and cancels any send in
// progress so the join does not wait on it. After the join the thread is no longer joinable, so
// later calls return at once.
void Client::close(std::chrono::milliseconds timeout) {
  if (!worker_.joinable()) return;
  flush(timeout);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  if (transport_) transport_->cancel();
  wake_.notify_all();
  worker_.join();
}

void Client::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // sending_ covers the send done outside the lock, so flush does not see an empty queue as idle
    // while the last event is still leaving.
    sending_ = true;
    lock.unlock();
    send(body);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  // Wakes any flush still waiting, since nothing more will be sent after stopping.
  sending_ = false;
  idle_.notify_all();
}

void Client::send(const std::string& body) const {
  // Reporting is best effort: a failure here is dropped silently, since logging it would
  // only produce another report to send.
  if (!transport_) return;
  try {
    transport_->send({dsn_.storeUrl(),
                      {{"Content-Type", "application/json"}, {"X-Sentry-Auth", dsn_.authHeader("tvx/" + release_)}},
                      body});
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// The process's client
// ---------------------------------------------------------------------------
namespace {

constexpr std::chrono::seconds EXIT_FLUSH{2};

struct Global {
  std::mutex mutex;
  std::unique_ptr<Client> client;
};

Global& global() {
  static Global instance;
  return instance;
}

// Silent at exit: pending reports get a short, bounded chance to leave, and nothing is printed.
void flushAtExit() {
  // The client is taken out under the lock, so later captureRecord calls find none. It is closed
  // outside the lock, so the flush of up to EXIT_FLUSH does not block other threads on the global
  // mutex.
  std::unique_ptr<Client> client;
  {
    std::lock_guard lock(global().mutex);
    client = std::move(global().client);
  }
  if (client) client->close(EXIT_FLUSH);
}

}  // namespace

void initialize(const std::string& dsn, const std::string& release) {
  // The DSN is parsed first, so an invalid one throws before anything is registered or created.
  Dsn parsed = Dsn::parse(dsn);
  static std::once_flag exitOnce;
  // The exit step is registered at most once per process, however often initialize runs.
  std::call_once(exitOnce, [] { atProcessExit(ExitStage::errorReports, flushAtExit); });
  std::lock_guard lock(global().mutex);
  // A second call keeps the first client and ignores the new DSN and release.
  if (global().client) return;
  global().client = std::make_unique<Client>(std::move(parsed), release);
}

bool isInitialized() {
  std::lock_guard lock(global().mutex);
  return static_cast<bool>(global().client);
}

void captureRecord(const LogRecord& record) {
  std::lock_guard lock(global().mutex);
  if (global().client) global().client->capture(record);
}

void shutdownForTesting() { flushAtExit(); }

}  // namespace tvx::sentry
