// The runner kind that opens the tunnel to a relay the service chooses: it asks the service for
// the relays available for a file of this size, measures how fast each answers, and connects to
// the first that is both fast (within 40 ms) and reachable, else to the reachable one that
// answered fastest. Anything going wrong there falls back to the kind it was made from, with the
// warning "Server tunnel selection failed, using builtin: {error}".
//
// It is made from another runner kind (enhancedTunnelRunnerClass(base)) and behaves like that kind
// in everything but createClient: type name, tunnel thread, start, stop.
//
// Typical use (the feature manager):
//   TunnelRunnerFactory kind = enhancedTunnelRunnerClass(tunnelRunnerClassOf<TunnelRunner>());
//   auto runner = kind(fileSize);
//   auto [domain, link] = runner->start(port);
//
// Errors of getTunnelAndSecret (createClient turns each into the fall-back):
//   ConnectionError with the service's "message"                         the service refused
//   ConnectionError "Unable to get avaliable tunnels, due to server configuration or no tunnels
//                    available at this time."                             an empty list
//   ConnectionError "Cannot connect to any Talvero server."              no relay usable
//   the relay query's own error (HTTP status, transport, 10 s time-out)
//   net::CancelledError                                                  cancelStart() during the
//                                                                        selection (no fall-back then)
//
// Threads: createClient runs on the thread that calls start(); the selection probes on up to 8
// threads of its own, which are joined before it returns. cancelStart() may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CancelToken.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {

inline constexpr double LATENCY_THRESHOLD_MS = 40;  // a relay this fast ends the search
inline constexpr std::uint16_t PROBE_PORT = 443;
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{5'000};         // TCP connect of the latency probe
inline constexpr std::chrono::milliseconds REACHABILITY_TIMEOUT{5'000};  // HTTPS request of the check
inline constexpr std::chrono::milliseconds RELAY_LIST_TIMEOUT{10'000};   // the relay query
inline constexpr std::size_t PROBE_WORKER_LIMIT = 8;

// The connect time in milliseconds (name resolution and handshake included) of a TCP connection
// to host:port, or nullopt when none is made within the time-out (refused, unreachable, unknown,
// cancelled). Honours TVX_CONNECT_TO. Any thread.
std::optional<double> getLatency(const std::string& host, std::uint16_t port = PROBE_PORT,
                                 std::chrono::milliseconds timeout = PROBE_TIMEOUT, const CancelToken& cancel = {});

// What the selection reaches the outside world with; tests replace them. Called on the probe
// threads (latency, reachable) and on the caller's thread (relayList, reachable).
struct RelayProbes {
  std::function<std::optional<double>(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                      const CancelToken& cancel)>
      latency;
  // Whether an HTTPS GET of "/" on the host gets any answer within the time-out.
  std::function<bool(const std::string& host, std::chrono::milliseconds timeout, const CancelToken& cancel)> reachable;
  // The service's answer to "tunnels?size={size}" (through SettingsGetter::getAPIHandler).
  std::function<nlohmann::json(std::uint64_t size, const CancelToken& cancel)> relayList;
};
// getLatency, probeHttps and the unauthenticated API handler with a 10 s time-out (tests shorten it).
RelayProbes defaultRelayProbes(std::chrono::milliseconds relayListTimeout = RELAY_LIST_TIMEOUT);

class EnhancedTunnelRunner : public TunnelRunner {
 public:
  // `base`: the runner whose kind this one stands in for, and falls back to.
  explicit EnhancedTunnelRunner(std::unique_ptr<TunnelRunner> base, RelayProbes probes = defaultRelayProbes());

  std::string getTunnelType() const override { return base_->getTunnelType(); }
  // A BoreClient to the chosen relay, or the base's client when the selection fails.
  std::shared_ptr<TunnelClient> createClient(int localPort, const ClientOptions& options = {}) override;
  std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client) override;
  // Also gives up a fall-back that the base is making.
  void cancelStart() override;

  // The chosen relay entry, its "domain" set and its "secret" unscrambled (errors above).
  nlohmann::json getTunnelAndSecret(std::uint64_t size, double latencyThreshold = LATENCY_THRESHOLD_MS);
  // The reachability check of one entry: on success unscrambles "secret", fills in a missing
  // "domain" and returns true; any failure is false.
  bool validateAndConnect(nlohmann::json& entry) const;

 private:
  struct Selection;
  void testTunnel(nlohmann::json& entry, std::size_t index, Selection& selection, double latencyThreshold) const;
  void probeAll(std::vector<nlohmann::json>& entries, Selection& selection, double latencyThreshold) const;

  std::unique_ptr<TunnelRunner> base_;
  RelayProbes probes_;
};

// The kind of EnhancedTunnelRunner made from `base` (which must make a runner).
TunnelRunnerFactory enhancedTunnelRunnerClass(TunnelRunnerFactory base, RelayProbes probes = defaultRelayProbes());

}  // namespace tvx
