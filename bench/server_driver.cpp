// Serves one file with the download server until SIGTERM or SIGINT arrives.
// Usage: server_driver FILE [PORT]. Prints the port on the first line of standard output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/Utils.h"
#include "server/Server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: server_driver FILE [PORT]\n";
    return 2;
  }
  const std::filesystem::path file = std::filesystem::absolute(argv[1]);
  const int port = argc > 2 ? std::stoi(argv[2]) : 0;
  // Progress lines would only measure the terminal; the benchmark compares transfer speed.
  tvx::setPrintSink([](const std::string&) {});
  auto server = tvx::createServer({.directory = file.parent_path(),
                                   .file = file.filename().string(),
                                   .uid = "benchuid",
                                   .domain = "localhost",
                                   .port = port});
  std::cout << server->port() << std::endl;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    server->shutdown();
  });
  server->start();
  // The stopper still waits when the server stopped by itself: hand it the signal it waits for.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked and taken by sigwait, it ends nothing
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
