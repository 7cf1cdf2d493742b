// `cmake --install` into a scratch prefix: the installed tvx shares through the relay, serves
// the download page from PREFIX/share/tvx, not from the source tree, and opens its WebRTC module
// from PREFIX/lib/tvx; without the module it still shares, over HTTP alone. The form's window
// module lies there too, and without it the form is reported as failed.
#include <gtest/gtest.h>

#include <fstream>

#include "Child.h"
#include "Relay.h"
#include "Support.h"

namespace tvx::e2e {
namespace {

// The WebRTC signalling answer for a peer nobody offered: the manager knows no such peer
// ("Unknown peer"), while a share without a manager has no signalling at all ("Not Found").
constexpr const char* UNKNOWN_PEER = "Message: Unknown peer.";
constexpr const char* NO_SIGNALLING = "Message: Not Found.";

std::filesystem::path install(const TempDir& scratch) {
  const auto prefix = scratch.path() / "prefix";
  const auto installed = run({TVX_CMAKE_COMMAND, "--install", TVX_BUILD_DIR, "--prefix", prefix.string()}, {}, 120s);
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  return prefix;
}

// The file comes through the link unchanged, and that one download ends the share.
void expectOneDownloadEndsTheShare(const LoopbackRelay& relay, const TempDir& scratch, Child& share,
                                   const std::string& link, const std::filesystem::path& file) {
  const auto got = scratch.path() / "got.bin";
  ASSERT_EQ(run(relay.curl({"-o", got.string(), link}), quietEnvironment()).status, 0);
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));
  EXPECT_EQ(share.wait(30s), 0) << share.out();
}

TEST(Installed, TvxServesThePageFromItsPrefix) {
  TempDir scratch;
  const auto prefix = install(scratch);
  const auto tvx = prefix / "bin" / "tvx";
  ASSERT_TRUE(std::filesystem::exists(tvx));
  ASSERT_TRUE(std::filesystem::exists(prefix / "bin" / "tvx-relay"));
  const auto page = prefix / "share" / "tvx" / "static" / "index.html";
  ASSERT_TRUE(std::filesystem::exists(page));
  // A mark only the installed copy of the page carries.
  const std::string mark = "<!-- installed copy " + scratch.path().filename().string() + " -->";
  std::ofstream(page, std::ios::app) << mark << "\n";

  LoopbackRelay relay;
  const auto file = scratch.file("sample.bin", patternBytes(5000));
  Child share({tvx.string(), "--cli", file.string(), "--max-downloads", "1"}, relay.tvxEnvironment(),
              scratch.path().string());
  const auto link = share.waitForLine([](const std::string& line) { return line.rfind("https://", 0) == 0; }, 60s);
  ASSERT_TRUE(link) << share.out() << share.err();

  const auto browser =
      run(relay.curl({"-A", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", *link}), quietEnvironment());
  ASSERT_EQ(browser.status, 0) << browser.err;
  EXPECT_NE(browser.out.find(mark), std::string::npos) << browser.out.substr(0, 500);
  const auto signalling = run(relay.curl({*link + "/candidate?peer=nobody"}), quietEnvironment());
  EXPECT_NE(signalling.out.find(UNKNOWN_PEER), std::string::npos) << signalling.out;

  expectOneDownloadEndsTheShare(relay, scratch, share, *link, file);
}

TEST(Installed, WithoutItsWebRTCModuleTvxSharesOverHttp) {
  TempDir scratch;
  const auto prefix = install(scratch);
  const auto module = prefix / "lib" / "tvx" / "tvx-webrtc.so";
  ASSERT_TRUE(std::filesystem::exists(module));
  std::filesystem::remove(module);

  LoopbackRelay relay;
  const auto file = scratch.file("sample.bin", patternBytes(5000));
  Child share({(prefix / "bin" / "tvx").string(), "--cli", file.string(), "--max-downloads", "1"},
              relay.tvxEnvironment(), scratch.path().string());
  const auto link = share.waitForLine([](const std::string& line) { return line.rfind("https://", 0) == 0; }, 60s);
  ASSERT_TRUE(link) << share.out() << share.err();
  const auto signalling = run(relay.curl({*link + "/candidate?peer=nobody"}), quietEnvironment());
  EXPECT_NE(signalling.out.find(NO_SIGNALLING), std::string::npos) << signalling.out;

  expectOneDownloadEndsTheShare(relay, scratch, share, *link, file);
}

#if TVX_ADDON_GUI && TVX_ADDON_UPLOAD
TEST(Installed, TvxFindsItsFormWindowModule) {
  TempDir scratch;
  const auto prefix = install(scratch);
  const auto module = prefix / "lib" / "tvx" / "tvx-gui.so";
  ASSERT_TRUE(std::filesystem::exists(module));
  // A display is named (the add-on needs one); --cli keeps the window, and the toolkit, unopened.
  auto env = quietEnvironment();
  env["DISPLAY"] = ":97";
  const std::vector<std::string> version{(prefix / "bin" / "tvx").string(), "--cli", "--version"};
  const auto with = run(version, env);
  EXPECT_NE(with.out.find("  GUI: [OK] Loaded"), std::string::npos) << with.out;
  std::filesystem::remove(module);
  const auto without = run(version, env);
  EXPECT_NE(without.out.find("  GUI: [FAIL] Failed to load"), std::string::npos) << without.out;
}
#endif

}  // namespace
}  // namespace tvx::e2e
