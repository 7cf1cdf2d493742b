#include "app/Main.h"
#include "app/WebRTCModule.h"
#include "core/Environment.h"
#if TVX_ADDON_GUI
#include "app/FormWindowModule.h"
#endif

int main(int argc, char** argv) {
  // The WebRTC stack is a module, opened when a share's server first asks for a manager.
  tvx::setDefaultWebRTCManagerClass(tvx::webRTCModuleClass(tvx::webRTCModuleCandidates(tvx::executablePath())));
#if TVX_ADDON_GUI
  // So is the form's window, opened when the form is shown.
  tvx::setFormWindowModule(tvx::formWindowModuleFrom(tvx::formWindowModuleCandidates(tvx::executablePath())));
#endif
  return tvx::programMain(argc, argv);
}
