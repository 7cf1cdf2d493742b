/*
 * Starts a tvx-relay on a loopback port for tests and gives clients what they need to reach it.
 * makeTestCa runs make-test-ca.sh to build a CA and host certificates. LoopbackRelay's constructor
 * passes those as --cert/--key, starts the relay on port 0 and reads the bound port from its
 * "listening on" line. tvxEnvironment and curl then route the relay host to that port.
 * quietEnvironment clears display, proxy and error-report variables and points tvx's storage at
 * one temporary folder; publicPortOf extracts the tunnel port from a share link.
 */
#include "Relay.h"

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tvx::e2e {

void makeTestCa(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  std::vector<std::string> make{"/bin/bash", std::string(TVX_SOURCE_DIR) + "/tests/fakes/make-test-ca.sh",
                                dir.string()};
  make.insert(make.end(), hosts.begin(), hosts.end());
  // Any non-zero status throws with the script's standard error.
  const auto made = run(make);
  if (made.status != 0) throw std::runtime_error("make-test-ca.sh failed: " + made.err);
}

LoopbackRelay::LoopbackRelay(LoopbackRelayOptions options) : host_(std::move(options.host)) {
  auto caDir = std::move(options.caDir);
  if (caDir.empty()) {
    caDir = dir_.path() / "ca";
    // The default host needs no extra argument; other hosts are passed so the script also issues
    // certificates for them.
    makeTestCa(caDir, host_ != RELAY_HOST ? std::vector<std::string>{host_} : std::vector<std::string>{});
  }
  // A caDir given by the caller must already hold ca.pem and the host's .pem/.key pair.
  ca_ = caDir / "ca.pem";
  // make-test-ca.sh names the certificate of its default host "relay", the others by their host.
  const std::string certName = host_ == RELAY_HOST ? "relay" : host_;
  std::vector<std::string> argv{TVX_RELAY_BINARY,
                                "--host",
                                host_,
                                "--listen",
                                "127.0.0.1:0",
                                "--cert",
                                (caDir / (certName + ".pem")).string(),
                                "--key",
                                (caDir / (certName + ".key")).string()};
  if (!options.secret.empty()) argv.insert(argv.end(), {"--secret", options.secret});
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  relay_ = std::make_unique<Child>(argv, quietEnvironment());
  // Port 0 lets the system choose; the relay gets 20 s to report where it listens.
  const auto line = relay_->waitForLineContaining("listening on", 20s);
  if (!line) {
    throw std::runtime_error("tvx-relay did not start: " + relay_->err());
  }
  port_ = std::stoi(line->substr(line->rfind(':') + 1));
}

std::map<std::string, std::string> LoopbackRelay::tvxEnvironment(int controlPort) const {
  auto env = quietEnvironment();
  const auto relay = std::to_string(port_);
  // A controlPort of 0 means the control name goes to the relay's own port too.
  const auto control = std::to_string(controlPort ? controlPort : port_);
  env["TVX_BUILTIN_TUNNEL"] = host_;
  env["TVX_BUILTIN_TUNNEL_SECRET"] = "";
  env["BORE_SECRET"] = "";
  env["TVX_CONNECT_TO"] = host_ + ":443:127.0.0.1:" + relay + ",0." + host_ + ":443:127.0.0.1:" + control;
  env["SSL_CERT_FILE"] = ca_.string();
  return env;
}

std::vector<std::string> LoopbackRelay::curl(std::vector<std::string> args) const {
  // Empty first host and port in --connect-to match every name, so links on any subdomain still
  // reach the relay; --noproxy "*" keeps proxy settings out.
  std::vector<std::string> argv{"curl",         "-sS",
                                "--noproxy",    "*",
                                "--max-time",   "60",
                                "--cacert",     ca_.string(),
                                "--connect-to", "::127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv[0] = "/usr/bin/curl";
  return argv;
}

bool LoopbackRelay::sawTunnelClosed(int publicPort, std::chrono::milliseconds timeout) {
  const auto wanted = "tunnel " + std::to_string(publicPort) + " closed";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls standard error every 100 ms; the check after the loop catches a message that arrives
  // during the last wait.
  while (std::chrono::steady_clock::now() < deadline) {
    if (relay_->err().find(wanted) != std::string::npos) return true;
    relay_->waitForLine([](const std::string&) { return false; }, 100ms);  // keeps reading its output
  }
  return relay_->err().find(wanted) != std::string::npos;
}

void LoopbackRelay::kill() {
  relay_->signal(SIGKILL);
  // The bounded wait lets the killed relay be reaped and its pipes drained.
  relay_->wait(10s);
}

namespace {
// A storage folder of the tests' own whose tunnel configuration names no program: a tvx under
// test neither writes into the user's folder nor runs a tunnel program installed there.
const std::string& quietStorage() {
  // Function-local statics: the folder and tunnels.json are created once, on the first call, and
  // shared by every child for the rest of the test program.
  static const TempDir dir("tvx-e2e-storage");
  static const std::string path = [] {
    writeFile(dir / "tunnels.json",
              R"({"tunnels": {}, "settings": {"preferred_tunnel": "default", "fallback_order": ["default"]}})");
    return dir.path().string();
  }();
  return path;
}
}  // namespace

// Every empty value here is unset in the child by Child's option building.
std::map<std::string, std::string> quietEnvironment() {
  return {{"SENTRY_DSN", ""},      {"RAISE_EXCEPTION", ""}, {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}, {"http_proxy", ""},      {"https_proxy", ""},
          {"HTTP_PROXY", ""},      {"HTTPS_PROXY", ""},     {"all_proxy", ""},
          {"ALL_PROXY", ""},       {"TVX_CONNECT_TO", ""},  {"TVX_STORAGE_LOCATION", quietStorage()}};
}

int publicPortOf(const std::string& link) {
  static const std::regex form(R"(https://(\d+)\.relay\.test/[A-Za-z0-9]{8})");
  std::smatch match;
  if (!std::regex_match(link, match, form)) return 0;
  return std::stoi(match[1]);
}

}  // namespace tvx::e2e
