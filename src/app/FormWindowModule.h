// The form's window as a module (tvx-gui.so) that the program opens only when the form is first
// shown: the toolkit and its libraries (GTK, X11, cairo, pango and the rest, over a hundred) are
// loaded by the form alone, and `tvx --version` or a command-line share start without them.
//
// Threads: the main thread (the add-on's load hook and the form's run).
#pragma once

#include <filesystem>
#include <vector>

#include "addons/Contracts.h"

namespace tvx {

// Where the module is looked for (app/Module.h): beside the executable, then PREFIX/lib/tvx.
std::vector<std::filesystem::path> formWindowModuleCandidates(const std::filesystem::path& executable);

// The window of the first module found among `candidates`, opened on the first `show` and kept
// open. A module or display that fails is logged once and given as the reason from then on.
FormWindowModule formWindowModuleFrom(std::vector<std::filesystem::path> candidates);

}  // namespace tvx
