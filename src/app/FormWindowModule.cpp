/*
 * Wraps the form-window module in two closures that share one State. `unavailable` reports why the
 * window cannot be had, and `show` opens the module on its first call and then calls its window
 * function. State keeps the candidate paths, the window function once the module's entry has
 * filled it in, and the first failure; once a failure is stored, both closures give that reason
 * and nothing is opened again.
 */
#include "app/FormWindowModule.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "addons/gui/FormWindow.h"
#include "app/Module.h"
#include "core/Addons.h"
#include "core/Kernel.h"

namespace tvx {

namespace {

using EntryFunction = void (*)(gui::FormWindowFunction*);

struct State {
  std::vector<std::filesystem::path> candidates;
  gui::FormWindowFunction show = nullptr;
  std::optional<std::string> failure;

  // The reason is logged and stored before the throw, so later calls report it without retrying.
  [[noreturn]] void fail(std::string why) {
    getLogger("tvx.gui")->warning("No form window: " + why);
    failure = why;
    throw AddonUnavailable(why);
  }

  void open() {
    const ModuleEntry opened = openModuleEntry(candidates, gui::FORM_WINDOW_ENTRY_SYMBOL, "GUI");
    if (opened.entry == nullptr) fail(opened.failure);
    // The entry writes the window function through the pointer; a null left there is a failure.
    reinterpret_cast<EntryFunction>(opened.entry)(&show);
    if (show == nullptr) fail("the GUI module offers no window");
  }
};

}  // namespace

std::vector<std::filesystem::path> formWindowModuleCandidates(const std::filesystem::path& executable) {
  return moduleCandidates(executable, gui::FORM_WINDOW_MODULE_FILE);
}

FormWindowModule formWindowModuleFrom(std::vector<std::filesystem::path> candidates) {
  auto state = std::make_shared<State>();
  state->candidates = std::move(candidates);
  FormWindowModule module;
  module.unavailable = [state]() -> std::optional<std::string> {
    if (state->failure) return state->failure;
    if (state->show == nullptr && !moduleFound(state->candidates)) {
      // Nothing there to open: this gives the "not found in" reason without opening anything.
      return openModuleEntry(state->candidates, gui::FORM_WINDOW_ENTRY_SYMBOL, "GUI").failure;
    }
    return std::nullopt;
  };
  module.show = [state](const gui::FormParser& parser, const gui::FormWindowSettings& settings) {
    if (state->failure) throw AddonUnavailable(*state->failure);
    if (state->show == nullptr) state->open();
    try {
      return state->show(parser, settings);
    } catch (const AddonUnavailable& e) {
      // A failure raised by the window itself is stored too, so later calls fail at once.
      state->fail(e.what());
    }
  };
  return module;
}

}  // namespace tvx
