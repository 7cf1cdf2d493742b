// tvx-relay's resident memory with many open tunnels and after they close: opens COUNT tunnels
// (default 10000) from loopback addresses 127.1.x.y, at most 32 from each (the default
// per-address limit), measures, closes them all and measures again. Needs COUNT + 100 open files.
// Usage: build/release/bench/relay_memory [COUNT]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fakes/Fakes.h"
#include "relay/RelaySupport.h"

using namespace std::chrono_literals;
namespace t = tvx::test;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  t::RelayProcess relay;
  if (!relay.port()) {
    std::cerr << "relay_memory: tvx-relay did not start: " << relay.firstLine() << std::endl;
    return 1;
  }
  t::ScopedEnv env(t::loopbackEnv(relay.port()));
  const auto report = [&](const char* phase) {
    std::printf("%-34s %8.1f MiB\n", phase, static_cast<double>(relay.residentKiB()) / 1024.0);
    std::fflush(stdout);
  };
  report("tvx-relay started");

  boost::asio::io_context io;
  std::vector<t::HelloResult> tunnels(static_cast<std::size_t>(count));
  int next = 0;
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int worker = 0; worker < 64; ++worker)
    tvx::asio::co_spawn(
        io,
        [&]() -> tvx::awaitable<void> {
          while (next < count) {
            const int i = next++;
            const int group = i % ((count + 31) / 32);  // neighbours from different addresses: the
                                                        // handshake limit per address stays clear
            const std::string source = "127.1." + std::to_string(group / 250) + "." + std::to_string(group % 250 + 1);
            try {
              tunnels[static_cast<std::size_t>(i)] = co_await t::helloFrom(source, relay.port(), 0, 30s);
              if (!tunnels[static_cast<std::size_t>(i)].answer ||
                  !tvx::messageValue(*tunnels[static_cast<std::size_t>(i)].answer, "Hello"))
                if (++failed <= 3)
                  std::cerr << source << ": "
                            << (tunnels[static_cast<std::size_t>(i)].answer
                                    ? tunnels[static_cast<std::size_t>(i)].answer->dump()
                                    : "no answer")
                            << std::endl;
            } catch (const std::exception& e) {
              if (++failed <= 3) std::cerr << source << ": " << e.what() << std::endl;
            }
          }
        },
        tvx::asio::detached);
  io.run();
  io.restart();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d tunnels opened in %.1f s, %d failed\n", count - failed, seconds, failed);
  std::this_thread::sleep_for(3s);  // a few heartbeats
  report("tunnels open");

  tvx::asio::co_spawn(
      io,
      [&]() -> tvx::awaitable<void> {
        for (auto& tunnel : tunnels)
          if (tunnel.frames) co_await tunnel.frames->close();
      },
      tvx::asio::detached);
  io.run();
  tunnels.clear();
  std::this_thread::sleep_for(2s);
  report("2 s after all closed");
  std::this_thread::sleep_for(10s);
  report("12 s after all closed");
  std::this_thread::sleep_for(18s);
  report("30 s after all closed");
  return 0;
}
