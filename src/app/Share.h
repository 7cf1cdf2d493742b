// The peer-to-peer share: check the file, open a tunnel, print the link and serve the file
// until the server stops or the user interrupts.
#pragma once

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

// The built-in relay runner whose wait for the tunnel can be given up from another thread,
// so that Ctrl+C does not sit out the two-minute connect limit.
class InterruptibleTunnelRunner : public TunnelRunner {
public:
  using TunnelRunner::TunnelRunner;

  std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client) override;

  // Makes a start() in progress (or the next one) fail at once.
  void cancelStart();

private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::weak_ptr<TunnelResultQueue> queue_;
};

}  // namespace tvx
