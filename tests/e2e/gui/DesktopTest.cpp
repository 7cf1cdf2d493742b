// The form as a user meets it, driven from outside with xdotool on the test's virtual display:
// title and size, screenshots with and without account menus (kept in the build tree; the account
// is a login against the stand-in service), the file preselected beside an installed program, a
// menu link opened through the desktop's opener, --cli keeping the command line on a display, a
// display that does not open handing the run to the command line, and SIGTERM while the file
// chooser's dialog is open.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "Child.h"
#include "Relay.h"
#include "Support.h"
#include "support/Eventually.h"
#if TVX_GUI_WITH_ACCOUNT
#include "ServiceLogin.h"
#endif
#include "support/Files.h"

namespace tvx::e2e {
namespace {

namespace fs = std::filesystem;

// The environment of a form under test: the tests' quiet one, with the display kept.
std::map<std::string, std::string> formEnvironment(std::map<std::string, std::string> extra = {}) {
  auto env = quietEnvironment();
  for (auto& [name, value] : extra) env[name] = value;
  const char* display = std::getenv("DISPLAY");
  env["DISPLAY"] = display != nullptr ? display : "";
  env["NO_AT_BRIDGE"] = "1";
  return env;
}

Finished xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run(args, formEnvironment(), 20s);
}

// The form's window of the process `pid`, once it is shown.
std::string formWindow(pid_t pid) {
  std::string id;
  test::eventually(
      [&] {
        const auto found = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Talvero$"});
        id = splitLines(found.out).empty() ? std::string() : splitLines(found.out).front();
        return !id.empty();
      },
      20s, 200ms);
  return id;
}

void screenshot(const std::string& window, const std::string& name) {
  fs::create_directories(TVX_GUI_ARTIFACTS);
  const auto shot =
      run({"import", "-window", window, (fs::path(TVX_GUI_ARTIFACTS) / name).string()}, formEnvironment());
  EXPECT_EQ(shot.status, 0) << shot.err;
}

// The processes whose parent is `parent`, with their argument lists.
std::vector<std::pair<pid_t, std::vector<std::string>>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = test::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::vector<std::string> argv;
    std::string word;
    std::istringstream cmdline(test::readFile(entry.path() / "cmdline"));
    while (std::getline(cmdline, word, '\0')) argv.push_back(word);
    found.emplace_back(std::stoi(name), argv);
  }
  return found;
}

// The form of `env`'s tvx: title and size checked, a screenshot taken, closed.
void openLookAndClose(const std::map<std::string, std::string>& env, const std::string& shot) {
  Child form({tvxBinary()}, formEnvironment(env));
  const auto window = formWindow(form.pid());
  ASSERT_FALSE(window.empty()) << form.out() << form.err();
  EXPECT_EQ(xdotool({"getwindowname", window}).out, "Talvero\n");
  const auto geometry = xdotool({"getwindowgeometry", window}).out;
  EXPECT_NE(geometry.find("Geometry: 610x630"), std::string::npos) << geometry;
  std::this_thread::sleep_for(500ms);  // the first frame drawn
  screenshot(window, shot);
  form.signal(SIGTERM);
  EXPECT_EQ(form.wait(20s), 0) << form.out() << form.err();
}

TEST(FormOnTheDesktop, OpensWithItsTitleAndSizeWithAndWithoutAccountMenus) {
  {
    SCOPED_TRACE("without an account");
    openLookAndClose({}, "form-without-account.png");
  }
#if TVX_GUI_WITH_ACCOUNT
  SCOPED_TRACE("logged in");
  test::ServiceProcess service;
  service.setProfileName("ann@example.test", "Ann Example");
  TempDir storage("tvx-form-account");
  const auto env = accountEnvironment(service, storage.path());
  ASSERT_TRUE(loginAtTerminal(service, env, "ann@example.test"));
  openLookAndClose(env, "form-with-account.png");
  // The menus were made from the account's profile.
  bool profileAsked = false;
  for (const auto& request : service.requests())
    profileAsked = profileAsked || request.value("path", "").starts_with("/api/user/");
  EXPECT_TRUE(profileAsked);
#endif
}

// An installed program handed out in a folder with the one file to share: started from
// elsewhere, the form preselects that file, and Start shares exactly it.
TEST(FormOnTheDesktop, PreselectsTheFileBesideTheInstalledProgram) {
  TempDir scratch;
  const auto prefix = scratch.path() / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "tvx");
  fs::copy_file(tvxBinary(), prefix / "bin" / "tvx");
  // The window is a module, found in the installed layout's library folder.
  fs::create_directories(prefix / "lib" / "tvx");
  fs::copy_file(fs::path(tvxBinary()).parent_path() / "tvx-gui.so", prefix / "lib" / "tvx" / "tvx-gui.so");
  fs::create_directory_symlink(fs::path(TVX_SOURCE_DIR) / "static", prefix / "share" / "tvx" / "static");
  const auto handedOut = scratch.path() / "handed out";
  test::writeFile(handedOut / "tvx", "the program as it was handed out");
  const auto file = scratch.file("handed out/report final.pdf", patternBytes(1000));
  fs::create_directories(scratch.path() / "elsewhere");

  // The run shares through a relay on loopback, so that it lasts until the form ends it.
  LoopbackRelay relay;
  auto env = relay.tvxEnvironment();
  env["EXE_PATH"] = (handedOut / "tvx").string();
  Child form({(prefix / "bin" / "tvx").string()}, formEnvironment(env), (scratch.path() / "elsewhere").string());
  const auto window = formWindow(form.pid());
  ASSERT_FALSE(window.empty()) << form.out() << form.err();
  std::this_thread::sleep_for(500ms);
  screenshot(window, "form-preselected-file.png");
  ASSERT_EQ(xdotool({"windowfocus", "--sync", window}).status, 0);
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "alt+s"}).status, 0);

  std::vector<std::string> childArgv;
  pid_t child = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto children = childrenOf(form.pid());
        if (children.empty()) return false;
        child = children.front().first;
        childArgv = children.front().second;
        // Between fork and exec the child still shows the form's own command line (or, mid-exec,
        // none): wait for the program it runs.
        return childArgv.size() >= 3;
      },
      20s, 100ms))
      << childArgv.size();
  EXPECT_EQ(childArgv[1], "--tvx-form-run");
  EXPECT_EQ(childArgv.back(), file.string());
  EXPECT_NE(std::find(childArgv.begin(), childArgv.end(), "--no-upload"), childArgv.end());

  // Closing the form ends the run with it.
  form.signal(SIGTERM);
  EXPECT_EQ(form.wait(20s), 0) << form.out() << form.err();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(child) + "/cmdline"); }, 10s));
}

TEST(FormOnTheDesktop, MenuLinkOpensThroughTheDesktopOpener) {
  TempDir scratch;
  const auto opened = scratch.path() / "opened";
  const auto bin = scratch.path() / "bin";
  test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Child form({tvxBinary()}, formEnvironment({{"PATH", bin.string() + ":" + (path != nullptr ? path : "")}}));
  const auto window = formWindow(form.pid());
  ASSERT_FALSE(window.empty()) << form.out() << form.err();
  ASSERT_EQ(xdotool({"windowfocus", "--sync", window}).status, 0);
  // Without an account the only menu is the version's, with "Tutorial".
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "F10"}).status, 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Down", "Return"}).status, 0);
  EXPECT_TRUE(test::eventually([&] { return fs::exists(opened); }, 10s, 100ms));
  const auto urls = splitLines(test::readFile(opened));
  ASSERT_EQ(urls.size(), 1u) << test::readFile(opened);
  EXPECT_TRUE(urls[0].ends_with("/tutorial")) << urls[0];
  EXPECT_TRUE(urls[0].starts_with("http")) << urls[0];
  form.signal(SIGTERM);
  EXPECT_EQ(form.wait(20s), 0);
}

// A display that is named but does not open: the form says it cannot be shown and the command
// line takes the run, here a share that one download ends; no toolkit message, no crash.
TEST(FormOnTheDesktop, ADisplayThatDoesNotOpenFallsBackToTheCommandLine) {
  TempDir scratch;
  LoopbackRelay relay;
  const auto file = scratch.file("sample.bin", patternBytes(3000));
  auto env = formEnvironment(relay.tvxEnvironment());
  env["DISPLAY"] = ":97";
  Child share({tvxBinary(), file.string(), "--max-downloads", "1"}, env, scratch.path().string());
  const auto link = share.waitForLine([](const std::string& line) { return line.starts_with("https://"); }, 60s);
  ASSERT_TRUE(link) << share.out() << share.err();
  ASSERT_EQ(run(relay.curl({"-o", (scratch.path() / "got.bin").string(), *link}), quietEnvironment()).status, 0);
  EXPECT_EQ(share.wait(30s), 0) << share.out() << share.err();
  const auto lines = splitLines(share.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "GUI support not available. Install required dependencies or use CLI mode.");
  // The command line's share: its Ctrl+C hint, which a form's run never prints.
  EXPECT_TRUE(containsInOrder(lines, {*link})) << share.out();
  EXPECT_NE(share.out().find("Ctrl+C"), std::string::npos) << share.out();
  EXPECT_EQ(share.err().find("Gtk"), std::string::npos) << share.err();

  const auto version = run({tvxBinary(), "--version"}, env);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(containsInOrder(
      splitLines(version.out),
      {"GUI support not available. Install required dependencies or use CLI mode.", "  GUI: [FAIL] Failed to load"}))
      << version.out;
}

// The file chooser's dialog open when SIGTERM comes: the form cancels the dialog and ends
// cleanly (it used to ignore the signal and crash once the dialog was closed).
TEST(FormOnTheDesktop, SigtermWithTheFileDialogOpenEndsTheForm) {
  Child form({tvxBinary()}, formEnvironment());
  const auto window = formWindow(form.pid());
  ASSERT_FALSE(window.empty()) << form.out() << form.err();
  ASSERT_EQ(xdotool({"windowfocus", "--sync", window}).status, 0);
  std::this_thread::sleep_for(300ms);
  // From the file's text field (focused first) to the chooser's button, which opens the dialog.
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Tab", "space"}).status, 0);
  const auto dialogShown = [&] {
    return !xdotool({"search", "--onlyvisible", "--pid", std::to_string(form.pid()), "--name",
                     "Choose a file you want to share"})
                .out.empty();
  };
  ASSERT_TRUE(test::eventually(dialogShown, 20s, 200ms)) << form.out() << form.err();
  form.signal(SIGTERM);
  EXPECT_EQ(form.wait(20s), 0) << form.out() << form.err();
}

// On a display the form is among the add-ons, and --cli keeps tvx on its command line.
TEST(FormOnTheDesktop, VersionListsTheFormAndCliKeepsTheCommandLine) {
  const auto version = run({tvxBinary(), "--cli", "--version"}, formEnvironment());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(containsInOrder(splitLines(version.out), {"  Upload: [OK] Loaded", "  GUI: [OK] Loaded"})) << version.out;
  const auto cli = run({tvxBinary(), "--cli"}, formEnvironment());
  EXPECT_EQ(cli.status, 0) << cli.out << cli.err;
  EXPECT_NE(cli.out.find("A software that make you share file easier"), std::string::npos) << cli.out;
}

}  // namespace
}  // namespace tvx::e2e
