// The form window's module as the program sees it before and after opening it: a missing module
// is a reason without opening anything, one that does not open fails the first show with
// AddonUnavailable, is logged once, and is the reason from then on (the add-on, loaded again,
// fails with it). Opening the real module is the form's end-to-end tests' (tests/e2e/gui).
#include "app/FormWindowModule.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <exception>
#include <fstream>

#include "addons/gui/FormParser.h"
#include "addons/gui/FormSettings.h"
#include "core/Addons.h"
#include "support/Capture.h"
#include "support/Files.h"

namespace tvx {
namespace {

TEST(FormWindowModule, IsLookedForBesideTheProgramThenInTheInstalledLibraryFolder) {
  EXPECT_EQ(formWindowModuleCandidates("/opt/tvx/bin/tvx"),
            (std::vector<std::filesystem::path>{"/opt/tvx/bin/tvx-gui.so", "/opt/tvx/lib/tvx/tvx-gui.so"}));
}

TEST(FormWindowModule, MissingIsAReasonBeforeAnyShow) {
  test::TempDir dir;
  const auto module = formWindowModuleFrom({dir / "tvx-gui.so"});
  const auto why = module.unavailable();
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("tvx-gui.so not found in " + dir.path().string()), std::string::npos) << *why;
}

// A shared object that is surely there and is no module of ours: the C++ runtime.
std::filesystem::path someSharedLibrary() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  return info.dli_fname;
}

TEST(FormWindowModule, OneThatDoesNotOpenFailsEveryShowWithOneWarning) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const test::TempDir&)> module;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"not a shared object",
       [](const test::TempDir& dir) {
         std::ofstream(dir / "tvx-gui.so") << "not an ELF file\n";
         return dir / "tvx-gui.so";
       },
       "tvx-gui.so: "},
      {"another library", [](const test::TempDir&) { return someSharedLibrary(); }, "not a tvx GUI module"},
  };
  gui::FormParser parser("form");
  const gui::FormWindowSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogCapture log;
    const auto module = formWindowModuleFrom({c.module(dir)});
    // There is a file to open: only opening it tells.
    EXPECT_EQ(module.unavailable(), std::nullopt);
    EXPECT_THROW(module.show(parser, settings), AddonUnavailable);
    EXPECT_THROW(module.show(parser, settings), AddonUnavailable);
    const auto why = module.unavailable();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "No form window: " + *why);
  }
}

}  // namespace
}  // namespace tvx
