#include "tunnel/EnhancedTunnelRunner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/Errors.h"
#include "core/Settings.h"
#include "net/AsyncIo.h"
#include "net/NetErrors.h"
#include "net/WorkerGroup.h"
#include "tunnel/RelayList.h"

namespace tvx {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------
namespace {

net::awaitable<void> timeConnect(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                                 std::shared_ptr<net::CancelSlot> slot, std::chrono::steady_clock::time_point started,
                                 std::shared_ptr<std::optional<double>> result) {
  try {
    auto socket = co_await net::connectTcp(std::move(host), port, timeout, slot);
    *result = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    boost::system::error_code ignored;
    socket.shutdown(net::tcp::socket::shutdown_receive, ignored);
    socket.close(ignored);
  } catch (const std::exception&) {
    // Refused, unreachable, unknown, timed out or cancelled: no latency.
  }
}

}  // namespace

std::optional<double> getLatency(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                 const CancelToken& cancel) {
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  auto slot = std::make_shared<net::CancelSlot>();
  auto result = std::make_shared<std::optional<double>>();
  asio::co_spawn(io, timeConnect(host, port, timeout, slot, started, result), asio::detached);
  // The slot belongs to the loop: a cancel from another thread is handed over to it.
  const auto wake = cancel.subscribe([&io, slot] { asio::post(io, [slot] { slot->cancel(); }); });
  io.run();
  return *result;
}

RelayProbes defaultRelayProbes(std::chrono::milliseconds relayListTimeout) {
  RelayProbes probes;
  probes.latency = [](const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                      const CancelToken& cancel) { return getLatency(host, port, timeout, cancel); };
  probes.reachable = [](const std::string& host, std::chrono::milliseconds timeout, const CancelToken& cancel) {
    return probeHttps(host, timeout, cancel);
  };
  probes.relayList = [relayListTimeout](std::uint64_t size, const CancelToken& cancel) {
    auto api = SettingsGetter::getInstance().getAPIHandler();
    api->cancelWith(cancel);
    // A time-out of its own: a silent service must not hold up the share, which has a relay to
    // fall back to.
    const double seconds = std::chrono::duration<double>(relayListTimeout).count();
    return api->get("tunnels?size=" + std::to_string(size), nullptr, {{"timeout", seconds}});
  };
  return probes;
}

// ---------------------------------------------------------------------------
// EnhancedTunnelRunner
// ---------------------------------------------------------------------------
EnhancedTunnelRunner::EnhancedTunnelRunner(std::unique_ptr<TunnelRunner> base, RelayProbes probes)
    : TunnelRunner(base), base_(std::move(base)), probes_(std::move(probes)) {}

std::shared_ptr<TunnelClient> EnhancedTunnelRunner::createClient(int localPort, const ClientOptions& options) {
  try {
    const auto entry = getTunnelAndSecret(fileSize());
    return makeBoreClient(localPort, entry.at("domain").get<std::string>(), entry.at("secret").get<std::string>(),
                          options);
  } catch (const std::exception& e) {
    // The sharer gave up: no point in trying the built-in relay.
    if (startCancelToken().cancelled()) throw;
    logger_->warning(std::string("Server tunnel selection failed, using builtin: ") + e.what());
  }
  return base_->createClient(localPort, options);
}

std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> EnhancedTunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
  // The share set its handler on this runner; the thread is made by the base.
  base_->setLostHandler(lostHandler());
  return base_->createTunnelThread(std::move(client));
}

void EnhancedTunnelRunner::cancelStart() {
  TunnelRunner::cancelStart();
  base_->cancelStart();
}

// The state the probe threads of one selection share.
struct EnhancedTunnelRunner::Selection {
  std::atomic<bool> found{false};  // set once, after `chosen`
  std::mutex mutex;                // guards the members below
  std::optional<std::size_t> chosen;
  std::size_t next = 0;  // the first entry no probe has taken yet
  std::exception_ptr failure;
};

nlohmann::json EnhancedTunnelRunner::getTunnelAndSecret(std::uint64_t size, double latencyThreshold) {
  const CancelToken& cancel = startCancelToken();
  std::vector<nlohmann::json> entries = relayEntries(probes_.relayList(size, cancel));

  Selection selection;
  probeAll(entries, selection, latencyThreshold);
  if (selection.failure) std::rethrow_exception(selection.failure);
  if (cancel.cancelled()) throw net::CancelledError("Relay selection cancelled");
  if (selection.chosen) return entries[*selection.chosen];

  // No relay was fast enough: the reachable one that answered first, by latency.
  std::vector<nlohmann::json*> answered;
  for (auto& entry : entries)
    if (entry.value("latency", nlohmann::json()).is_number()) answered.push_back(&entry);
  std::stable_sort(answered.begin(), answered.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
    return a->at("latency").get<double>() < b->at("latency").get<double>();
  });
  for (auto* entry : answered) {
    if (cancel.cancelled()) throw net::CancelledError("Relay selection cancelled");
    if (validateAndConnect(*entry)) return *entry;
  }
  throw ConnectionError("Cannot connect to any Talvero server.");
}

void EnhancedTunnelRunner::probeAll(std::vector<nlohmann::json>& entries, Selection& selection,
                                    double latencyThreshold) const {
  const CancelToken& cancel = startCancelToken();
  // Each worker takes the next entry until a good relay is found, a probe fails (which stops the
  // group) or the sharer gives up; entries not taken by then are never probed. The join has no
  // limit: every probe is bounded by its own time-outs.
  net::WorkerGroup workers;
  workers.add("relay probe", std::min(PROBE_WORKER_LIMIT, entries.size()), [&](std::stop_token stop) {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(selection.mutex);
        if (selection.found || stop.stop_requested() || cancel.cancelled() || selection.next >= entries.size()) {
          return;
        }
        index = selection.next++;
      }
      testTunnel(entries[index], index, selection, latencyThreshold);
    }
  });
  workers.join();
  selection.failure = workers.firstError();
}

void EnhancedTunnelRunner::testTunnel(nlohmann::json& entry, std::size_t index, Selection& selection,
                                      double latencyThreshold) const {
  if (selection.found) return;
  const auto latency =
      probes_.latency(entry.at("url").get<std::string>(), PROBE_PORT, PROBE_TIMEOUT, startCancelToken());
  entry["latency"] = latency ? nlohmann::json(*latency) : nlohmann::json(nullptr);
  if (!latency || *latency > latencyThreshold || selection.found) return;
  if (!validateAndConnect(entry)) return;
  std::lock_guard lock(selection.mutex);
  if (selection.found) return;  // another relay passed first; keep it
  selection.chosen = index;
  selection.found = true;
}

bool EnhancedTunnelRunner::validateAndConnect(nlohmann::json& entry) const {
  try {
    const std::string host = relayHost(entry);
    if (!probes_.reachable(host, REACHABILITY_TIMEOUT, startCancelToken())) return false;
    std::string secret = decryptXOR(entry.at("secret").get<std::string>());
    entry["secret"] = std::move(secret);
    entry["domain"] = host;  // the domain it had, or its url when it had none
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TunnelRunnerFactory enhancedTunnelRunnerClass(TunnelRunnerFactory base, RelayProbes probes) {
  if (!base) throw std::invalid_argument("No base runner kind to derive from");
  return [base = std::move(base), probes = std::move(probes)](std::uint64_t fileSize) -> std::unique_ptr<TunnelRunner> {
    return std::make_unique<EnhancedTunnelRunner>(base(fileSize), probes);
  };
}

}  // namespace tvx
