// A share's local server for the browser tests: the real download server with the real WebRTC
// manager on loopback, without a tunnel. Prints "PORT {port}" once it listens and serves until its
// standard input closes. Only the main thread runs this file's code; the server has its own.
//
//   tvx_browser_share FILE UID [--force-relay] [--fail-midway] [--wrong-sum] [--sha256]
//                     [--scheduler-placement] [--resource-dir DIR]
//
// --wrong-sum gives the page a SHA-256 that is not the file's: a file damaged on its way.
// --sha256 hashes the file before listening, as a share does while its link goes out, and prints
// "SHA256 {hex} CPU {seconds}" first: the benchmark adds the hashing to the sender's cost without
// it landing inside a measured transfer. Flags it does not know are named on standard error and
// otherwise left alone. --scheduler-placement leaves the connections' streaming threads where the
// scheduler puts them instead of one core per connection: the benchmark's comparison.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/FileDigest.h"
#include "core/Utils.h"
#include "server/Server.h"
#include "webrtc/WebRTCManager.h"

namespace {

tvx::WebRTCOptions testOptions(bool oneCorePerConnection) {
  tvx::WebRTCOptions options;
  options.iceServers = std::vector<std::string>{};  // no STUN: the tests stay on loopback
  options.oneCorePerConnection = oneCorePerConnection;
  return options;
}

// Takes every peer down a moment after a transfer has begun: a sender that fails mid-way.
class FailingManager : public tvx::WebRTCManager {
 public:
  using WebRTCManager::WebRTCManager;

 protected:
  void _handleStartDownloadActions(std::uint64_t) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor(), std::chrono::milliseconds(300));
    timer->async_wait([this, timer](const boost::system::error_code& error) {
      if (error) return;
      tvx::flushPrint("TEST: closing every peer mid-transfer");
      closeWebRTC();
    });
  }
};

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The file's sum and the CPU seconds this thread spent on it.
std::pair<std::string, double> hashFile(const std::filesystem::path& file) {
  const double before = threadCpuSeconds();
  std::string hex = tvx::fileSha256Hex(file.string()).value();  // no stop requested: always a sum
  return {std::move(hex), threadCpuSeconds() - before};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: tvx_browser_share FILE UID [--force-relay] [--fail-midway] [--wrong-sum] [--sha256] "
                 "[--scheduler-placement] [--resource-dir DIR]\n";
    return 2;
  }
  const std::filesystem::path file = std::filesystem::absolute(args[0]);
  const std::string uid = args[1];
  bool forceRelay = false;
  bool failMidway = false;
  bool wrongSum = false;
  bool hashFirst = false;
  bool oneCore = true;
  std::filesystem::path resourceDir = std::filesystem::current_path();
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--force-relay")
      forceRelay = true;
    else if (args[i] == "--fail-midway")
      failMidway = true;
    else if (args[i] == "--wrong-sum")
      wrongSum = true;
    else if (args[i] == "--sha256")
      hashFirst = true;
    else if (args[i] == "--scheduler-placement")
      oneCore = false;
    else if (args[i] == "--resource-dir" && i + 1 < args.size())
      resourceDir = args[++i];
    else
      std::cerr << "tvx_browser_share: ignoring " << args[i] << "\n";
  }
  std::signal(SIGPIPE, SIG_IGN);

  tvx::WebRTCManagerClass managerClass =
      [failMidway, oneCore](tvx::LoggerCallback print,
                            tvx::DownloadCallback server) -> std::shared_ptr<tvx::WebRTCManagerInterface> {
    tvx::DownloadCallback counted = [server = std::move(server)] {
      tvx::flushPrint("TEST: download counted");
      server();
    };
    if (failMidway) return std::make_shared<FailingManager>(std::move(print), std::move(counted), testOptions(oneCore));
    return std::make_shared<tvx::WebRTCManager>(std::move(print), std::move(counted), testOptions(oneCore));
  };
  auto server = tvx::createServer({.directory = file.parent_path(),
                                   .file = file.filename().string(),
                                   .uid = uid,
                                   .domain = "127.0.0.1",
                                   .webRTCManagerClass = managerClass,
                                   .enableWebRTC = !forceRelay,
                                   .resourceDir = resourceDir});
  if (hashFirst) {
    const auto [hex, cpuSeconds] = hashFile(file);
    std::ostringstream line;
    line << "SHA256 " << hex << " CPU " << std::fixed << std::setprecision(3) << cpuSeconds;
    tvx::flushPrint(line.str());
    if (!wrongSum) server->publishSha256(hex);
  }
  if (wrongSum) server->publishSha256(std::string(64, '0'));
  tvx::flushPrint("PORT " + std::to_string(server->port()));

  std::thread watcher([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->shutdown();
  });
  server->start();
  watcher.join();
  return 0;
}
