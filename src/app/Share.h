// The peer-to-peer share: check the file, open a tunnel, print the link and serve the file
// until the server stops or the user interrupts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
//
// When the tunnel ends by itself (the relay went away), the sharer is told that the link no
// longer works, and the action installed with LostAction runs (the share stops serving).
class ShareTunnelRunner : public TunnelRunner {
 public:
  static constexpr std::chrono::milliseconds DRAIN_LIMIT{4000};

  explicit ShareTunnelRunner(std::uint64_t fileSize, TunnelTimeouts timeouts = {});

  // While it lives, `action` runs (on the tunnel thread) once the tunnel is lost; at once when
  // it is lost already. Its end waits for a call in progress, so whatever the action touches
  // may be destroyed right afterwards.
  class LostAction {
   public:
    LostAction(ShareTunnelRunner& runner, std::function<void()> action);
    ~LostAction();
    LostAction(const LostAction&) = delete;
    LostAction& operator=(const LostAction&) = delete;

   private:
    ShareTunnelRunner& runner_;
  };

  // Whether the tunnel ended by itself since it was started.
  bool lost() const;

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

  struct Loss {
    std::mutex mutex;  // held while the action runs
    bool lost = false;
    std::function<void()> action;
  };
  std::shared_ptr<Loss> loss_ = std::make_shared<Loss>();
};

}  // namespace tvx
