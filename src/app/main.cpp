#include "app/Main.h"
#include "app/WebRTCModule.h"
#include "core/Environment.h"

int main(int argc, char** argv) {
  // The WebRTC stack is a module, opened when a share's server first asks for a manager.
  tvx::setDefaultWebRTCManagerClass(tvx::webRTCModuleClass(tvx::webRTCModuleCandidates(tvx::executablePath())));
  return tvx::programMain(argc, argv);
}
