// Keeps a tunnel to the built-in relay (as configured by the environment) open for a local
// port, prints the public link, and closes it when standard input ends. bench/tunnel_throughput.sh
// measures this process's CPU time and memory while a download goes through it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tunnel/TunnelRunner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tunnel_driver LOCAL_PORT" << std::endl;
    return 2;
  }
  try {
    tvx::TunnelRunner runner(0);
    const auto [domain, link] = runner.start(std::stoi(argv[1]));
    std::cout << link << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "tunnel_driver: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
