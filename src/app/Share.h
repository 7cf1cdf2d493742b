// The peer-to-peer share: check the file, open a tunnel, print the link and serve the file
// until the server stops or the user interrupts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Arguments.h"
#include "core/Kinds.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {

// Returns 0 for a finished or interrupted share, 1 for a refused one; other failures propagate.
int processFileSharing(const ParsedArguments& args);

// UID_LEN characters from A-Z, a-z and 0-9, uniform, from the operating system's secure source.
std::string generateUid();

// The runner kind of a share: `base`, derived by the feature manager when the Features add-on is
// loaded, then by the Tunnels add-on's provider when that one is loaded. A provider that fails is
// reported ("Unable to create tunnel by your tunnel configuration.") and the kind chosen before it
// is kept.
TunnelRunnerFactory chooseTunnelRunnerClass(TunnelRunnerFactory base = tunnelRunnerClassOf<TunnelRunner>());

// The kinds a share's server is created with: `handlerClass` and the program's WebRTC manager
// kind, each derived by the feature manager when the Features add-on is loaded.
struct ServerKinds {
  DownloadHandlerClass handlerClass;
  WebRTCManagerClass webRTCManagerClass;
};
ServerKinds chooseServerKinds(DownloadHandlerClass handlerClass);

// When the tunnel ends by itself (the relay went away), tells the sharer that the link no longer
// works and runs the action installed with Action (the share stops serving). Works with every
// runner kind: it uses the runner's lost handler, so make it before the runner starts.
class TunnelLoss {
 public:
  explicit TunnelLoss(TunnelRunner& runner);

  // While it lives, `action` runs (on the tunnel thread) once the tunnel is lost; at once when
  // it is lost already. Its end waits for a call in progress, so whatever the action touches
  // may be destroyed right afterwards.
  class Action {
   public:
    Action(TunnelLoss& loss, std::function<void()> action);
    ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

   private:
    TunnelLoss& loss_;
  };

  // Whether the tunnel ended by itself since it was started.
  bool lost() const;

 private:
  struct State {
    std::mutex mutex;  // held while the action runs
    bool lost = false;
    std::function<void()> action;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tvx
