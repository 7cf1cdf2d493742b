// The WebRTC module loader: where it looks, and that a missing or unusable module leaves the share
// without a manager (HTTP downloads only) and says why in the log, once. Opening the real module
// is the installed program's test (tests/e2e/InstallTest.cpp).
#include "app/WebRTCModule.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <exception>
#include <fstream>

#include "support/Capture.h"
#include "support/Files.h"

namespace tvx {
namespace {

TEST(WebRTCModule, IsLookedForBesideTheProgramThenInTheInstalledLibraryFolder) {
  EXPECT_EQ(webRTCModuleCandidates("/opt/tvx/bin/tvx"),
            (std::vector<std::filesystem::path>{"/opt/tvx/bin/tvx-webrtc.so", "/opt/tvx/lib/tvx/tvx-webrtc.so"}));
  EXPECT_TRUE(webRTCModuleCandidates("").empty());
}

// A shared object that is surely there and is no module of ours: the C++ runtime.
std::filesystem::path someSharedLibrary() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  return info.dli_fname;
}

struct UnusableCase {
  const char* name;
  std::function<std::filesystem::path(const test::TempDir&)> module;
  const char* reason;  // part of the logged warning
};

TEST(WebRTCModule, AnUnusableModuleMeansNoManagerAndOneWarning) {
  const std::vector<UnusableCase> cases{
      {"missing", [](const test::TempDir& dir) { return dir / "tvx-webrtc.so"; }, "tvx-webrtc.so not found in"},
      {"not a shared object",
       [](const test::TempDir& dir) {
         std::ofstream(dir / "tvx-webrtc.so") << "not an ELF file\n";
         return dir / "tvx-webrtc.so";
       },
       "tvx-webrtc.so: "},  // then the loader's own words
      {"another library", [](const test::TempDir&) { return someSharedLibrary(); }, "not a tvx WebRTC module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log;
    const auto kind = webRTCModuleClass({c.module(dir)});
    EXPECT_EQ(kind({}, {}), nullptr);
    EXPECT_EQ(kind({}, {}), nullptr);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("No direct transfers, downloads go through HTTP only: "), std::string::npos);
    EXPECT_NE(messages[0].find(c.reason), std::string::npos) << messages[0];
  }
}

}  // namespace
}  // namespace tvx
