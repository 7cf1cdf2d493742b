// tvx-relay: the bore relay that tvx tunnels through. See README, "Self-hosting the relay".
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <tuple>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/Environment.h"
#include "core/Kernel.h"
#include "relay/Relay.h"

// Parses the options, raises the open-file limit, fills the config and runs the relay on one
// io_context until SIGINT or SIGTERM stops it. Exit status is 0 after a normal stop, help or
// version, 2 for usage errors or a bad listen address, and 1 when the server cannot start or fails
// while running.
int main(int argc, char** argv) {
  CLI::App app{"tvx-relay: a bore relay over TLS for tvx tunnels"};
  tvx::relay::RelayConfig config;
  std::string listen = "0.0.0.0:443";
  std::string secret;
  double heartbeatSeconds = 2.0;
  app.add_option("--host", config.host, "Relay host name; public links are https://{port}.{host}/")->required();
  app.add_option("--listen", listen, "ADDRESS:PORT to listen on (port 0 picks a free one)")->capture_default_str();
  app.add_option("--cert", config.certFile, "PEM certificate chain for HOST and *.HOST")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--key", config.keyFile, "PEM private key")->required()->check(CLI::ExistingFile);
  app.add_option("--secret", secret, "Shared secret clients must prove (default: BORE_SECRET)");
  app.add_option("--heartbeat", heartbeatSeconds, "Seconds between heartbeats")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-tunnels-per-address", config.maxTunnelsPerAddress,
                 "Tunnels one IPv4 address or IPv6 /64 may hold at once (0: no limit)")
      ->capture_default_str();
  app.set_version_flag("--version", std::string("tvx-relay ") + tvx::PUBLIC_VERSION);
  // Usage errors end with status 2, as tvx's own do; help and the version with 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error and returns CLI11's code; any nonzero code
    // becomes 2, for example when --host is missing.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Every connection is a file; the budgets that keep room for new tunnels are shares of this limit.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // Only the soft limit moves, up to the hard one; a failing setrlimit is ignored and the relay
    // keeps the old limit.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // --secret wins over BORE_SECRET; when both are empty, config.secret stays unset and clients
  // face no challenge.
  if (secret.empty()) secret = tvx::envValue("BORE_SECRET").value_or("");
  if (!secret.empty()) config.secret = secret;
  // Seconds become whole milliseconds, truncated: 2.5 gives 2500 ms and 0.0015 gives 1 ms.
  config.heartbeatInterval = std::chrono::milliseconds(static_cast<long long>(heartbeatSeconds * 1000));

  try {
    // Parsed before any io_context exists, so a malformed address ends as a usage error with
    // status 2, not 1.
    std::tie(config.listenAddress, config.listenPort) = tvx::relay::parseListen(listen);
  } catch (const std::invalid_argument& e) {
    std::cerr << "tvx-relay: " << e.what() << "\nRun with --help for more information." << std::endl;
    return 2;
  }
  try {
    boost::asio::io_context io;
    tvx::relay::RelayServer server(io, config);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      // ec is set when the wait is cancelled rather than signalled; nothing is stopped then.
      if (ec) return;
      std::cerr << "tvx-relay: stopping" << std::endl;
      server.stop();
    });
    server.start();
    // Read after binding, so with port 0 the port actually chosen is printed, and IPv6 addresses
    // get brackets, as in "[::]:443".
    const auto endpoint = server.localEndpoint();
    const auto shown =
        endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
    std::cout << "listening on " << shown << ":" << endpoint.port() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "tvx-relay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
