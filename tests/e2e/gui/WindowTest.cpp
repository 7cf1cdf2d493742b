// The form window in this process, on the display the test runs under (xvfb-run): Start shares
// the chosen file in a child run of tvx, whose link lines show in the window and whose link gives
// the file through a relay on loopback; Stop ends the child and nothing of it stays behind. In
// upload mode with a retention label the child uploads to the stand-in service as a logged-in user.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <glib-object.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "Child.h"
#include "Relay.h"
#include "Support.h"
#include "addons/gui/FormFrame.h"
#include "addons/gui/FormParser.h"
#include "addons/gui/Menu.h"
#include "support/Environment.h"
#if TVX_GUI_WITH_ACCOUNT
#include "ServiceLogin.h"
#endif

namespace tvx::e2e {
namespace {

using gui::FormFrame;

// Runs the toolkit's events (and the child's output) until `done` holds or the time is up.
bool pumpUntil(FormFrame& frame, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    wxTheApp->Yield(true);
    frame.pollChild();
    if (done()) return true;
    wxMilliSleep(20);
  }
  return done();
}

// A click as a user makes it: the pointer onto the button, press and release.
void click(FormFrame& frame, wxWindow* button) {
  wxUIActionSimulator simulator;
  simulator.MouseMove(button->GetScreenRect().GetPosition() + wxPoint(8, 8));
  pumpUntil(
      frame, [] { return false; }, std::chrono::milliseconds(100));
  simulator.MouseClick();
  pumpUntil(
      frame, [] { return false; }, std::chrono::milliseconds(100));
}

bool alive(pid_t pid) {
  const auto stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

class FormWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::configureGUIParser(parser, {});
    // The child inherits this process's environment: the relay's, and the display.
    const char* display = std::getenv("DISPLAY");
    for (const auto& [name, value] : relay().tvxEnvironment()) env.set(name, value);
    env.set("DISPLAY", display != nullptr ? std::optional<std::string>(display) : std::nullopt);
    gui::FormWindowSettings settings;
    settings.childCommand = {tvxBinary(), gui::FORM_CHILD_MARK};
    frame = new FormFrame(parser, std::move(settings));
    frame->Show();
    pumpUntil(
        *frame, [this] { return frame->IsShownOnScreen(); }, std::chrono::seconds(5));
  }
  void TearDown() override {
    frame->Destroy();
    wxTheApp->Yield(true);
  }

  static LoopbackRelay& relay() {
    static LoopbackRelay instance;
    return instance;
  }

  gui::FormParser parser{"A software that make you share file easier"};
  test::ScopedEnv env;
  FormFrame* frame = nullptr;  // the toolkit's: destroyed through Destroy()
  TempDir scratch;
};

std::optional<std::string> linkIn(const wxString& text) {
  static const std::regex form(R"(https://\d+\.relay\.test/[A-Za-z0-9]{8})");
  const std::string plain = text.utf8_string();
  std::smatch match;
  if (!std::regex_search(plain, match, form)) return std::nullopt;
  return match[0];
}

TEST_F(FormWindow, StartSharesPeerToPeerAndShowsTheLinkLines) {
  // A name a shell would take apart: the child gets it as one argument.
  const auto file = scratch.file("my report \"v2\" $(echo x).bin", patternBytes(2 * 1024 * 1024 + 5));
  frame->chooseFile(wxString::FromUTF8(file.string()));
  EXPECT_TRUE(frame->startButton()->IsEnabled());
  EXPECT_FALSE(frame->stopButton()->IsEnabled());
  click(*frame, frame->startButton());
  ASSERT_TRUE(frame->running());
  EXPECT_FALSE(frame->startButton()->IsEnabled());

  std::optional<std::string> link;
  ASSERT_TRUE(pumpUntil(
      *frame,
      [&] {
        link = linkIn(frame->outputText());
        return link && frame->outputText().Contains("Please keep the application running");
      },
      std::chrono::seconds(60)))
      << frame->outputText();
  const std::string shown = frame->outputText().utf8_string();
  // The form's run: the firewall hint, and no Ctrl+C hint.
  EXPECT_TRUE(containsInOrder(
      splitLines(shown), {"If a firewall notification appears, please allow the application to connect.",
                          "Please share the link below with the person you'd like to share the file with.", *link, "",
                          "Please keep the application running so the recipient can download the file."}))
      << shown;
  EXPECT_EQ(shown.find("Press Ctrl+C"), std::string::npos) << shown;

  const auto got = scratch.path() / "got.bin";
  Finished fetched;
  std::thread curl([&] { fetched = run(relay().curl({"-o", got.string(), *link}), quietEnvironment(), 90s); });
  pumpUntil(
      *frame,
      [&] {
        return std::filesystem::exists(got) && std::filesystem::file_size(got) == std::filesystem::file_size(file);
      },
      std::chrono::seconds(60));
  curl.join();
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));

  const pid_t child = *frame->childPid();
  click(*frame, frame->stopButton());
  ASSERT_TRUE(pumpUntil(
      *frame, [&] { return !frame->running(); }, std::chrono::seconds(15)))
      << frame->outputText();
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(frame->startButton()->IsEnabled());
  EXPECT_TRUE(relay().sawTunnelClosed(publicPortOf(*link))) << relay().log();
}

TEST_F(FormWindow, EachRunStartsWithAnEmptyOutputArea) {
  click(*frame, frame->startButton());
  EXPECT_FALSE(frame->running());
  EXPECT_TRUE(frame->outputText().Contains("Please choose a file to share.")) << frame->outputText();
  frame->chooseFile(wxString::FromUTF8((scratch.path() / "missing.bin").string()));
  click(*frame, frame->startButton());
  ASSERT_TRUE(pumpUntil(
      *frame, [&] { return !frame->running(); }, std::chrono::seconds(30)))
      << frame->outputText();
  EXPECT_FALSE(frame->outputText().Contains("Please choose a file to share.")) << frame->outputText();
}

// The text GTK shows for a menu: its own label of the menu's item in the bar, not what the form
// asked for.
std::string shownLabel(wxMenu* menu) {
  gchar* label = nullptr;
  g_object_get(G_OBJECT(menu->m_owner), "label", &label, nullptr);
  std::string text = label != nullptr ? label : "";
  g_free(label);
  return text;
}

// The menu bar as the toolkit shows it, made from the account the way the form makes it: the
// titles of the account menus and the version menu, an "&" in a name shown as itself rather than
// taken for a keyboard shortcut.
TEST(FormMenus, TheBarShowsTheTitlesMadeFromTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> email;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"no account", std::nullopt, std::nullopt, {"v3.6"}},
      {"name is the e-mail", "ann@example.test", "ann@example.test", {"Registered with ann@example.test", "v3.6"}},
      {"name and e-mail",
       "Tom & Jerry",
       "tj@example.test",
       {"Registered by Tom & Jerry", "with tj@example.test", "v3.6"}},
  };
  gui::FormParser parser{"A software that make you share file easier"};
  gui::configureGUIParser(parser, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui::FormWindowSettings settings;
    settings.menus = gui::createMENU(c.user, c.email, "https://service.test");
    auto* frame = new FormFrame(parser, std::move(settings));  // the toolkit's: destroyed through Destroy()
    frame->Show();
    pumpUntil(
        *frame, [&] { return frame->IsShownOnScreen(); }, std::chrono::seconds(5));
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) shown.push_back(shownLabel(bar->GetMenu(i)));
    EXPECT_EQ(shown, c.titles);
    wxMenu* version = bar->GetMenu(bar->GetMenuCount() - 1);
    EXPECT_EQ(version->FindItemByPosition(0)->GetItemLabelText(), "Tutorial");
    frame->Destroy();
    wxTheApp->Yield(true);
  }
}

#if TVX_GUI_WITH_ACCOUNT
// The widget of kind T named `name` under `window` (the form names its widgets after the values
// they set).
template <class T>
T* findNamed(wxWindow* window, const wxString& name) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* found = dynamic_cast<T*>(child); found != nullptr && child->GetName() == name) return found;
    if (auto* found = findNamed<T>(child, name)) return found;
  }
  return nullptr;
}

TEST_F(FormWindow, StartInUploadModeUploadsTheFileAndShowsTheServiceLink) {
  // The child run inherits the login: the stand-in service, a storage folder logged into it.
  test::ServiceProcess service;
  TempDir storage("tvx-form-upload");
  const auto account = accountEnvironment(service, storage.path());
  ASSERT_TRUE(loginAtTerminal(service, account, "form@example.test"));
  for (const auto& [name, value] : account) {
    if (name != "DISPLAY") env.set(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
  }
  service.callControl("POST", "upload", nlohmann::ordered_json{{"chunkSize", 1024 * 1024}});

  const auto file = scratch.file("upload me.bin", patternBytes(3 * 1024 * 1024 + 11));
  frame->chooseFile(wxString::FromUTF8(file.string()));
  auto* uploadMode = findNamed<wxRadioButton>(frame, "upload");
  auto* retention = findNamed<wxComboBox>(frame, "upload");
  ASSERT_TRUE(uploadMode != nullptr && retention != nullptr);
  click(*frame, uploadMode);
  ASSERT_TRUE(uploadMode->GetValue());
  ASSERT_TRUE(retention->IsEnabled());
  ASSERT_TRUE(retention->SetStringSelection("72 hours"));
  click(*frame, frame->startButton());
  ASSERT_TRUE(frame->running()) << frame->outputText();
  const pid_t child = *frame->childPid();

  ASSERT_TRUE(pumpUntil(
      *frame, [&] { return !frame->running(); }, std::chrono::seconds(90)))
      << frame->outputText();
  const std::string shown = frame->outputText().utf8_string();
  static const std::regex form(R"(https://files\.test/([A-Za-z0-9]{8})\?until=\S+)");
  std::smatch link;
  ASSERT_TRUE(std::regex_search(shown, link, form)) << shown;
  EXPECT_TRUE(containsInOrder(
      splitLines(shown),
      {"Please share the link below with the person you'd like to share the file with.", "", link[0], ""}))
      << shown;
  EXPECT_FALSE(alive(child));
  const auto stored = service.callControl("GET", "upload/" + link[1].str());
  EXPECT_EQ(stored.at("assembledSha256"), sha256File(file.string())) << stored;
  // The label chosen in the form is the retention the service was asked for.
  EXPECT_EQ(stored.at("t"), "72 hours") << stored;
  EXPECT_EQ(stored.at("mode"), "push") << stored;
}
#endif

}  // namespace
}  // namespace tvx::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The toolkit owns the application object and deletes it in wxEntryCleanup.
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "no display for the toolkit\n");
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}
