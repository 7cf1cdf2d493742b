// A tvx-relay on loopback with a throw-away certificate authority, and the environment that
// points tvx and curl at it without any name lookup.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Child.h"
#include "Support.h"

namespace tvx::e2e {

inline constexpr const char* RELAY_HOST = "relay.test";

// Fills `dir` with a test certificate authority and certificates for `hosts` (the default relay
// host when none), by tests/fakes/make-test-ca.sh; throws when the script fails.
void makeTestCa(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

struct LoopbackRelayOptions {
  std::string host = RELAY_HOST;  // its links are https://{port}.{host}/
  // A folder that make-test-ca.sh filled with a certificate for `host`, shared by several relays;
  // empty: a certificate authority of the relay's own.
  std::filesystem::path caDir = {};
  std::string secret = {};  // what clients must prove; empty: none
  // Further options of tvx-relay ("--heartbeat", "0.2"...).
  std::vector<std::string> extraArgs = {};
};

class LoopbackRelay {
 public:
  explicit LoopbackRelay(LoopbackRelayOptions options = {});
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::filesystem::path& caFile() const { return ca_; }
  // For tvx: the built-in relay is this one. `controlPort` sends the protocol connections elsewhere.
  std::map<std::string, std::string> tvxEnvironment(int controlPort = 0) const;
  // curl through the relay: -sS, the CA, every host to the relay's port, bounded in time.
  std::vector<std::string> curl(std::vector<std::string> args) const;
  // Whether the relay logged the end of the tunnel with this public port (waits up to `timeout`).
  bool sawTunnelClosed(int publicPort, std::chrono::milliseconds timeout = 10s);
  std::string log() const { return relay_->err(); }
  // Ends the relay at once, as a crash or an operator's kill -9 would.
  void kill();

 private:
  TempDir dir_;
  std::string host_;
  std::filesystem::path ca_;
  std::unique_ptr<Child> relay_;
  int port_ = 0;
};

// The environment every tvx run of the tests gets: no error reports, no clipboard, no proxies, and
// a storage folder of the tests whose tunnel configuration chooses the relays.
std::map<std::string, std::string> quietEnvironment();

// The public port in a link "https://{port}.relay.test/{uid}", or 0.
int publicPortOf(const std::string& link);

}  // namespace tvx::e2e
