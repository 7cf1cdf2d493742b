// The "GUI" add-on: on load it checks that the form can work (the Upload add-on, a display, the
// window's module) and decides the language; it offers "run", the form GUI's entry (runGUIMain),
// which shows the form in the program the user started (through the window's module) and shares
// at once in the child run that the form starts.
#include <string>
#include <vector>

#include "addons/Contracts.h"
#include "addons/GUI.h"
#include "addons/gui/FormParser.h"
#include "addons/gui/FormSettings.h"
#include "addons/gui/Menu.h"
#include "addons/gui/Startup.h"
#include "core/Addons.h"
#include "core/Environment.h"
#include "core/Settings.h"
#include "core/Utils.h"

namespace tvx {
namespace {

constexpr const char* FORM_DESCRIPTION = "A software that make you share file easier";

std::string& formLanguage() {
  static std::string language = "english";
  return language;
}

void load() {
  gui::requireGUIPrerequisites(AddonsManager::getInstance().isAddonLoaded(ADDON_UPLOAD), gui::displayAvailable());
  // Only whether the window's module is there: opening it loads the toolkit, which a run that
  // shows no window (`--cli`, `--version`, the form's child run) must not pay for.
  const auto& window = formWindowModule();
  if (!window.show) throw AddonUnavailable("this program has no form window");
  if (auto why = window.unavailable ? window.unavailable() : std::nullopt) throw AddonUnavailable(*why);
  formLanguage() = detectOSLanguage();
}

// The child run: the form's values, read with the same description, go straight to the share.
int runFormChild(const std::vector<std::string>& arguments, const ShareFlow& processFileSharing) {
  gui::FormParser parser(FORM_DESCRIPTION);
  gui::configureGUIParser(parser, {});
  const std::vector<std::string> words(arguments.begin() + 2, arguments.end());
  gui::FormValues values;
  try {
    values = parser.parse(words);
  } catch (const gui::FormUsageError& e) {
    flushPrint(std::string("tvx: error: ") + e.what());
    return 2;
  }
  return processFileSharing(gui::toShareArguments(values));
}

int runGUIMain(const ShareFlow& processFileSharing) {
  const auto arguments = processArguments();
  if (arguments.size() >= 2 && arguments[1] == gui::FORM_CHILD_MARK) return runFormChild(arguments, processFileSharing);

  auto& settings = SettingsGetter::getInstance();
  const auto executable = gui::formExecutablePath();
  const auto& user = settings.getFeatureManager().user();
  auto menus = gui::createMENU(user.name(), user.email(), settings.getAPIHandler()->getServerURL());
#if defined(__APPLE__)
  // Started from the desktop, the search path lacks where the clipboard tool and the tunnel
  // programs usually are.
  std::string path = envValue("PATH").value_or("");
  for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
    if (path.find(folder) == std::string::npos) path += std::string(":") + folder;
  }
  ::setenv("PATH", path.c_str(), 1);
#endif

  std::filesystem::path defaultFile;
  if (settings.isRunOnExecutable()) {
    if (auto found = gui::findDefaultFile(executable)) defaultFile = *found;
  }
  gui::FormParser parser(FORM_DESCRIPTION);
  gui::configureGUIParser(parser, defaultFile);

  gui::FormWindowSettings window;
  window.language = formLanguage();
  window.imageDirectory = settings.staticRoot();
  window.menus = std::move(menus);
  // The program itself, whatever EXE_PATH says: it only tells where the shared file may lie.
  window.childCommand = {executablePath().string(), gui::FORM_CHILD_MARK};
  window.inspector = envSwitch("GUI_DEBUG");
  return formWindowModule().show(parser, window);
}

}  // namespace

void registerGUIAddon() {
  AddonDescriptor addon{.name = ADDON_GUI, .objects = {}, .load = load};
  addon.offer(GUI_RUN, GUIRun([](const ShareFlow& share) { return runGUIMain(share); }));
  registerAddon(std::move(addon));
}

}  // namespace tvx
