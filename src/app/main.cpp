#include "app/Main.h"
#include "server/Server.h"
#include "webrtc/WebRTCManager.h"

int main(int argc, char** argv) {
  // Only the executable carries the WebRTC stack; the server asks for it when a share starts.
  tvx::setDefaultWebRTCManagerClass(tvx::webRTCManagerClass());
  return tvx::programMain(argc, argv);
}
