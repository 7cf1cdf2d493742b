// The peer-to-peer share: check the file, open a tunnel, print the link and serve the file
// until the server stops or the user interrupts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/Arguments.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {

// Returns 0 for a finished or interrupted share, 1 for a refused one; other failures propagate.
int processFileSharing(const ParsedArguments& args);

// UID_LEN characters from A-Z, a-z and 0-9, uniform, from the operating system's secure source.
std::string generateUid();

// The built-in relay runner as a share uses it. Two additions to the base: its wait for the
// tunnel can be given up from another thread, so that Ctrl+C does not sit out the two-minute
// connect limit; and once a share has ended by itself, releasing the tunnel first lets the
// relayed downloads that the server has finished writing reach the recipient (bounded), since
// shutting the client down cancels every relayed connection at once.
class ShareTunnelRunner : public TunnelRunner {
 public:
  static constexpr std::chrono::milliseconds DRAIN_LIMIT{4000};

  using TunnelRunner::TunnelRunner;

  std::shared_ptr<TunnelClient> createClient(int localPort, const ClientOptions& options = {}) override;
  std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client) override;

  // Makes a start() in progress (or the next one) fail at once.
  void cancelStart();
  // The next release waits (up to DRAIN_LIMIT) for relayed connections to finish.
  void drainOnRelease() { drain_->store(true); }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::weak_ptr<TunnelResultQueue> queue_;
  std::shared_ptr<std::atomic<bool>> drain_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tvx
