/*
 * Tests how TunnelRunnerProvider finds, creates, reads and rewrites the tunnels configuration
 * file, and how its entries become usable tunnel keys. Each test writes a file into a temporary
 * home with writeConfig or test::writeFile and then constructs a provider, which reads the file at
 * construction. Checks go through the provider's accessors, captured log and print records, and
 * the file's bytes on disk. Those bytes show that files it cannot read are left untouched and that
 * the working directory is never consulted. The last tests connect the provider to a CLI11 app and
 * to the add-on manager's events.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "addons/Contracts.h"
#include "addons/Tunnels.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "addons/tunnels/TunnelsFixture.h"
#include "addons/tunnels/UrlPattern.h"
#include "core/Addons.h"
#include "core/KernelTestSupport.h"
#include "core/Utils.h"
#include "support/Capture.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::readFile;
using test::ScopedCwd;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists member names in the order the object yields them. The expectations below assume
// TunnelsJson keeps insertion order.
std::vector<std::string> keysOf(const TunnelsJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

using TunnelsConfig = test::TunnelsFixture;

// With no file anywhere, constructing a provider writes the default file into the home storage
// folder and loads its 7 entries.
TEST_F(TunnelsConfig, FirstRunWritesTheDefaultFileIntoTheHomeStorageFolder) {
  LogCapture logs(LogLevel::DEBUG);
  const TunnelRunnerProvider provider;
  ASSERT_EQ(provider.configPath(), homeConfig());
  EXPECT_TRUE(logs.logged("Created default tunnel config at: " + homeConfig().string()));
  EXPECT_TRUE(logs.logged("Loaded 7 tunnel configurations"));

  const std::string text = readFile(homeConfig());
  // Checks the layout, a two-space indent with cloudflare first, not only that the content is
  // equal.
  EXPECT_TRUE(text.starts_with("{\n  \"tunnels\": {\n    \"cloudflare\": {\n      \"name\""));
  const auto config = TunnelsJson::parse(text);
  EXPECT_EQ(config, defaultTunnelsConfig());
  EXPECT_THAT(keysOf(config["tunnels"]),
              ElementsAre("cloudflare", "cloudflare-fixed", "ngrok", "localtunnel", "loophole", "devtunnel", "bore"));
  EXPECT_THAT(keysOf(config["tunnels"]["bore"]),
              ElementsAre("name", "binary", "args", "url_pattern", "timeout", "enabled"));
  EXPECT_EQ(config["settings"]["preferred_tunnel"], "cloudflare");
  EXPECT_EQ(config["settings"]["fallback_order"].back(), "default");
  EXPECT_EQ(keysOf(provider.tunnelConfigs()), keysOf(config["tunnels"]));
  // Only the file itself: the write went through a temporary file that is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(homeConfig().parent_path()), fs::directory_iterator()), 1);
  // The storage folder holds the login too: made for the user alone, as by every other writer.
  EXPECT_EQ(fs::status(homeConfig().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TunnelsConfig, DefaultPatternsFindEachProgramsAddress) {
  struct Case {
    const char* key;
    const char* line;
    const char* url;
  };
  const Case cases[] = {
      {"cloudflare", "INF |  https://big-cat.trycloudflare.com  |", "https://big-cat.trycloudflare.com"},
      {"ngrok", "msg=\"started tunnel\" url=https://ab12.ngrok-free.app", "https://ab12.ngrok-free.app"},
      {"localtunnel", "your url is: https://odd-fish.loca.lt", "https://odd-fish.loca.lt"},
      {"loophole", "Forwarding https://x1.loophole.site -> http://127.0.0.1:80", "https://x1.loophole.site"},
      {"devtunnel", "Connect via browser: https://q7-8080.asse.devtunnels.ms/", "https://q7-8080.asse.devtunnels.ms"},
      {"bore", "INFO bore_cli::client: listening at bore.pub:41234", "http://bore.pub:41234"},
  };
  const auto tunnels = defaultTunnelsConfig()["tunnels"];
  for (const auto& c : cases) {
    const UrlPattern pattern(readTunnelEntry(c.key, tunnels[c.key]).urlPattern);
    const auto match = pattern.search(c.line);
    ASSERT_TRUE(match) << c.key;
    EXPECT_EQ(normaliseTunnelUrl(*match), c.url) << c.key;
  }
  // A host followed by a colon but no port is no match.
  EXPECT_FALSE(UrlPattern(readTunnelEntry("bore", tunnels["bore"]).urlPattern).search("bore.pub:"));
}

TEST_F(TunnelsConfig, ANonAsciiTextIsWrittenEscaped) {
  TunnelsJson config = defaultTunnelsConfig();
  config["tunnels"]["bore"]["name"] = "bore \xC3\xA9t\xC3\xA9";
  const TunnelRunnerProvider provider(home_ / "tunnels.json");
  provider._saveConfig(config);
  const std::string text = readFile(home_ / "tunnels.json");
  EXPECT_THAT(text, HasSubstr("\"bore \\u00e9t\\u00e9\""));
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_EQ(TunnelsJson::parse(text), config);
}

// A tunnels.json with a planted entry in the working directory is ignored. The provider reads the
// home path, and the planted file is left unchanged.
TEST_F(TunnelsConfig, AFileInTheWorkingDirectoryIsNeverUsed) {
  TempDir unpacked("tvx-unpacked-archive");
  TunnelsJson planted = defaultTunnelsConfig();
  planted["tunnels"] = {{"planted", {{"binary", "sh"}, {"args", {"-c", "touch owned"}}, {"enabled", true}}}};
  planted["settings"]["preferred_tunnel"] = "planted";
  writeConfig(planted, unpacked / "tunnels.json");
  const ScopedCwd cwd(unpacked.path());

  LogCapture logs(LogLevel::DEBUG);
  const TunnelRunnerProvider provider;
  EXPECT_EQ(provider.configPath(), homeConfig());
  EXPECT_FALSE(provider.getTunnelConfig("planted"));
  EXPECT_TRUE(logs.logged("Reading tunnel configurations from " + homeConfig().string()));
  // The planted file is left as it was.
  EXPECT_EQ(readConfig(unpacked / "tunnels.json"), planted);
}

// The first folder holding the file wins: the TVX_STORAGE_LOCATION override, then home, then
// .config/talvero. When none holds it, the default file is written into the override folder.
TEST_F(TunnelsConfig, StorageFoldersAreSearchedOverrideHomePlatform) {
  TempDir override("tvx-tunnels-override");
  TunnelsJson one = defaultTunnelsConfig();
  one["tunnels"] = {{"only-platform", {{"enabled", true}}}};
  writeConfig(one, home_ / ".config" / "talvero" / "tunnels.json");
  EXPECT_TRUE(TunnelRunnerProvider().getTunnelConfig("only-platform"));

  one["tunnels"] = {{"only-home", {{"enabled", true}}}};
  writeConfig(one, homeConfig());
  EXPECT_TRUE(TunnelRunnerProvider().getTunnelConfig("only-home"));

  // An override folder without the file: the home one is read...
  setEnv("TVX_STORAGE_LOCATION", override.path().string());
  EXPECT_EQ(TunnelRunnerProvider().configPath(), homeConfig());
  one["tunnels"] = {{"only-override", {{"enabled", true}}}};
  writeConfig(one, override / "tunnels.json");
  EXPECT_TRUE(TunnelRunnerProvider().getTunnelConfig("only-override"));

  // ...and with no file anywhere, the default one is written into the override folder.
  fs::remove(override / "tunnels.json");
  fs::remove(homeConfig());
  fs::remove(home_ / ".config" / "talvero" / "tunnels.json");
  EXPECT_EQ(TunnelRunnerProvider().configPath(), override / "tunnels.json");
  EXPECT_TRUE(fs::exists(override / "tunnels.json"));
}

// Entries stay in file order. One is dropped when enabled is false, absent or not a boolean, when
// its url has a scheme other than http or https, or when its binary is not in PATH. A url without
// a scheme, an empty url beside an installed binary, and an entry with neither url nor binary are
// all kept.
TEST_F(TunnelsConfig, UsableTunnelsFollowTheRulesInFileOrder) {
  installPrograms({"cloudflared", "bore"});
  TunnelsJson config;
  config["tunnels"] = TunnelsJson::object();
  auto& t = config["tunnels"];
  t["off"] = {{"binary", "cloudflared"}, {"enabled", false}};
  t["no-enabled-member"] = {{"binary", "cloudflared"}};
  t["fixed"] = {{"url", "https://share.example.org"}, {"enabled", true}};
  t["port-only"] = {{"url", "127.0.0.1:{port}"}, {"enabled", true}};
  t["ftp"] = {{"url", "ftp://files.example.org"}, {"enabled", true}};
  t["installed"] = {{"binary", "bore"}, {"enabled", true}};
  t["missing"] = {{"binary", "ngrok"}, {"enabled", true}};
  t["bare"] = {{"enabled", true}, {"_comment", "neither url nor binary"}};
  t["wrong-type"] = {{"binary", "bore"}, {"enabled", "yes"}};
  t["empty-url"] = {{"url", ""}, {"binary", "cloudflared"}, {"enabled", true}};
  writeConfig(config, homeConfig());

  LogCapture logs(LogLevel::DEBUG);
  const TunnelRunnerProvider provider;
  EXPECT_THAT(provider.getAvailableTunnels(), ElementsAre("fixed", "port-only", "installed", "bare", "empty-url"));
  // Passing true appends "default" after the file's usable entries.
  EXPECT_THAT(provider.getAvailableTunnels(true),
              ElementsAre("fixed", "port-only", "installed", "bare", "empty-url", "default"));
  EXPECT_TRUE(logs.logged("Tunnel 'ftp' disabled: invalid fixed URL 'ftp://files.example.org'"));
  EXPECT_TRUE(logs.logged("Tunnel 'missing' disabled: binary 'ngrok' not found in PATH"));
  EXPECT_TRUE(logs.logged("Tunnel 'wrong-type' disabled: 'enabled' of tunnel 'wrong-type' must be true or false"));
  // Disabled entries are logged at debug level only, never higher.
  for (const auto& record : logs.records()) {
    if (record.rawMessage.find("disabled") != std::string::npos) {
      EXPECT_EQ(record.level, LogLevel::DEBUG);
    }
  }
}

// Even with every program installed, cloudflare-fixed from the default file is not offered.
TEST_F(TunnelsConfig, WithTheDefaultFileOnlyInstalledProgramsAreOffered) {
  EXPECT_THAT(TunnelRunnerProvider().getAvailableTunnels(true), ElementsAre("default"));
  installPrograms();
  EXPECT_THAT(TunnelRunnerProvider().getAvailableTunnels(true),
              ElementsAre("cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", "default"));
}

// Only settings.preferred_tunnel changes. Unknown members at any depth, and the members' order,
// survive the rewrite.
TEST_F(TunnelsConfig, SettingThePreferenceRewritesOnlyThePreference) {
  TunnelsJson config = defaultTunnelsConfig();
  config["version_of_someone_else"] = {{"nested", {1, 2, 3}}};
  config["tunnels"]["ngrok"]["authtoken_note"] = "kept";
  config["settings"]["unknown_setting"] = true;
  writeConfig(config, homeConfig());
  LogCapture logs(LogLevel::DEBUG);
  const TunnelRunnerProvider provider;
  provider._setPreferredTunnel("ngrok");

  TunnelsJson expected = config;
  expected["settings"]["preferred_tunnel"] = "ngrok";
  const auto written = readConfig(homeConfig());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(written.dump(), expected.dump());  // the members' order too
  EXPECT_TRUE(logs.logged("Set preferred tunnel to 'ngrok' in " + homeConfig().string()));
  // The existing provider's settings show the new preference without a new provider.
  EXPECT_EQ(preferredTunnelOf(provider._getSettings()), "ngrok");
}

// A settings member that is not an object is replaced by one holding only the preference.
TEST_F(TunnelsConfig, SettingThePreferenceCreatesMissingSettings) {
  writeConfig({{"tunnels", TunnelsJson::object()}, {"settings", "not an object"}}, homeConfig());
  TunnelRunnerProvider provider;
  provider._setPreferredTunnel("default");
  EXPECT_EQ(readConfig(homeConfig())["settings"], (TunnelsJson{{"preferred_tunnel", "default"}}));
}

// Saving the preference must not replace a file it could not read with one holding only the
// preference.
TEST_F(TunnelsConfig, AnUnreadableFileIsLeftAsItIsWhenThePreferenceIsSet) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"broken JSON", "{\"tunnels\": {\"mine\": "},
      {"over the size limit", "{\"tunnels\": {}, \"pad\": \"" + std::string(MAX_TUNNELS_CONFIG_BYTES, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(defaultTunnelsConfig(), homeConfig());
    // The provider is made while the file is valid and the content is swapped afterwards, so
    // _setPreferredTunnel must read the file again and fail on what it finds.
    const TunnelRunnerProvider provider;
    { std::ofstream(homeConfig(), std::ios::trunc) << c.content; }
    EXPECT_THROW(provider._setPreferredTunnel("bore"), std::runtime_error);
    std::ifstream in(homeConfig());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
  }
}

TEST_F(TunnelsConfig, AFailedWriteOfThePreferenceIsLoggedAndPassedOn) {
  // Root ignores directory permissions, so the write would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  writeConfig(defaultTunnelsConfig(), homeConfig());
  const TunnelRunnerProvider provider;
  // Read and execute only: the file stays readable, but nothing new can be created in the folder,
  // so a save through a temporary file fails.
  fs::permissions(homeConfig().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture logs;
  EXPECT_THROW(provider._setPreferredTunnel("bore"), std::system_error);
  fs::permissions(homeConfig().parent_path(), fs::perms::owner_all);
  EXPECT_TRUE(logs.logged("Failed to save config to " + homeConfig().string()));
  EXPECT_TRUE(logs.logged("Failed to set preferred tunnel: "));
  // The failed save leaves the earlier file intact.
  EXPECT_EQ(readConfig(homeConfig()), defaultTunnelsConfig());
}

// A valid file of `size` bytes: one usable entry, then blanks.
std::string paddedConfig(std::size_t size) {
  // size must be at least the length of this text; otherwise size - text.size() wraps around and
  // the string constructor throws std::length_error.
  std::string text = R"({"tunnels": {"bare": {"enabled": true}}})";
  return text + std::string(size - text.size(), ' ');
}

TEST_F(TunnelsConfig, BrokenOrIncompleteFilesLeaveNoEntries) {
  struct Case {
    const char* name;
    std::string text;
    const char* logged;  // nullptr: nothing at warning level or above
  };
  const Case cases[] = {
      {"over the size limit", paddedConfig(MAX_TUNNELS_CONFIG_BYTES + 1), "Failed to load tunnel configs: "},
      {"not JSON", "{\"tunnels\": {", "Failed to load tunnel configs: "},
      {"not an object", "[1, 2]", "Failed to load tunnel configs: "},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "Failed to load tunnel configs: "},
      {"no tunnels member", R"({"settings": {"preferred_tunnel": "bore"}})", nullptr},
      {"tunnels not an object", R"({"tunnels": [1]})", nullptr},
  };
  // Hard failures (size, syntax, not an object, too deep, here 200 nested arrays) are logged and
  // also clear the settings. A missing or non-object tunnels member is accepted silently with no
  // entries.
  for (const auto& c : cases) {
    test::writeFile(homeConfig(), c.text);
    LogCapture logs;
    const TunnelRunnerProvider provider;
    EXPECT_TRUE(provider.tunnelConfigs().empty()) << c.name;
    EXPECT_THAT(provider.getAvailableTunnels(true), ElementsAre("default")) << c.name;
    if (c.logged) {
      EXPECT_TRUE(logs.logged(c.logged)) << c.name;
      EXPECT_TRUE(provider._getSettings().empty()) << c.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
    // The broken file is not replaced by the default one.
    EXPECT_EQ(readFile(homeConfig()), c.text) << c.name;
  }
}

TEST_F(TunnelsConfig, AnOversizedFileIsLeftUnreadAndTheSharerIsToldOnce) {
  // A file of exactly MAX_TUNNELS_CONFIG_BYTES is still read.
  test::writeFile(homeConfig(), paddedConfig(MAX_TUNNELS_CONFIG_BYTES));
  EXPECT_THAT(TunnelRunnerProvider().getAvailableTunnels(), ElementsAre("bare"));

  // As large as the file of the report, without writing all of it.
  fs::resize_file(homeConfig(), 121'000'000);
  test::PrintCapture printed;
  const TunnelRunnerProvider first;
  const TunnelRunnerProvider second;  // the share flow makes its own
  // Both providers ignore the oversized file, yet the notice is printed once.
  EXPECT_TRUE(first.tunnelConfigs().empty());
  EXPECT_TRUE(second._getSettings().empty());
  EXPECT_THAT(printed.lines(),
              ElementsAre("Ignoring the tunnel configuration " + homeConfig().string() +
                          ": it is 121M, and tvx reads at most 1M of it (a real one is a few KiB). tvx's own "
                          "relays are used."));
}

// With the home folder read-only, no default file can be created. The provider then has no path,
// entries or settings, and setting a preference throws.
TEST_F(TunnelsConfig, NoWritableHomeLeavesAProviderWithoutEntriesOrPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::permissions(home_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture logs;
  const TunnelRunnerProvider provider;
  fs::permissions(home_.path(), fs::perms::owner_all);
  EXPECT_FALSE(provider.configPath());
  EXPECT_TRUE(provider.tunnelConfigs().empty());
  EXPECT_TRUE(logs.logged("Could not create default config file: "));
  EXPECT_TRUE(provider._getSettings().empty());
  EXPECT_THROW(provider._setPreferredTunnel("bore"), std::exception);
}

// The help lists the usable keys plus default. The validator rejects any other key, even
// cloudflare, which is in the file but not installed.
TEST_F(TunnelsConfig, ThePreferredTunnelOptionOffersTheUsableKeys) {
  installPrograms({"ngrok"});
  const TunnelRunnerProvider provider;
  CLI::App share("", "share");
  provider.registerCLIArguments(share);
  EXPECT_THAT(share.help(), HasSubstr("Set preferred tunnel for future runs. Available: ngrok, default"));

  // CLI11's vector overload of parse takes the arguments in reverse order, so this reads as
  // --preferred-tunnel ngrok.
  EXPECT_NO_THROW(share.parse(std::vector<std::string>{"ngrok", "--preferred-tunnel"}));
  EXPECT_EQ(share.get_option("--preferred-tunnel")->as<std::string>(), "ngrok");
  // Clears the previous parse's results so the app can parse again.
  share.clear();
  EXPECT_THROW(share.parse(std::vector<std::string>{"cloudflare", "--preferred-tunnel"}), CLI::ValidationError);
}

// Loading the add-on adds --preferred-tunnel through the share options event and saves the stored
// preference through the store event. It also publishes CREATE_TUNNEL_RUNNER_PROVIDER.
TEST_F(TunnelsConfig, TheAddOnRegistersAndStoresTheOption) {
  installPrograms({"bore"});
  setupKernel();
  clearAddonRegistryForTesting();
  registerTunnelsAddon();
  AddonsManager::getInstance().reset();
  ASSERT_TRUE(AddonsManager::getInstance().loadAddon(ADDON_TUNNELS));

  CLI::App share("", "share");
  TVXEvent::cliArgumentsShareOptionsRegister().trigger({{"parser", &share}});
  ASSERT_NE(share.get_option_no_throw("--preferred-tunnel"), nullptr);

  ParsedArguments args;
  args.extra["preferredTunnel"] = "bore";
  TVXEvent::cliArgumentsStore().trigger({{"args", &args}});
  EXPECT_EQ(readConfig(homeConfig())["settings"]["preferred_tunnel"], "bore");

  const auto create = AddonsManager::getInstance().getAddonObject(CREATE_TUNNEL_RUNNER_PROVIDER);
  ASSERT_TRUE(create);
  // Called with std::nullopt, the published factory returns a provider that tests true.
  EXPECT_TRUE((*create)(std::nullopt));

  // Resets the event service and registers the events afresh, so the add-on's handlers do not
  // reach later tests.
  EventService::getInstance().reset();
  TVXEvent::registerAll();
  AddonsManager::getInstance().reset();
  clearAddonRegistryForTesting();
}

}  // namespace
}  // namespace tvx
