// What the form decides before it opens: whether the add-on can run at all, which executable it
// stands for, and the file it preselects. Free of the toolkit. Threads: main thread (reads the
// environment and the file system).
#pragma once

#include <filesystem>
#include <optional>

namespace tvx::gui {

inline constexpr const char* UPLOAD_REQUIRED_MESSAGE = "GUI requires Upload addon (addons/Upload) to function properly";

// Throws AddonUnavailable: without the Upload add-on with UPLOAD_REQUIRED_MESSAGE, without a
// display to open the window on with a message of its own. The program then uses its command line.
void requireGUIPrerequisites(bool uploadLoaded, bool displayAvailable);
// DISPLAY or WAYLAND_DISPLAY names one.
bool displayAvailable();

// EXE_PATH when set and not empty, else the running executable.
std::filesystem::path formExecutablePath();

// The one other entry of the executable's folder, when it is a regular file: a program handed
// out in a folder together with the file to share. The path is the executable's folder joined
// with the entry's name, whatever the working directory.
std::optional<std::filesystem::path> findDefaultFile(const std::filesystem::path& executable);

}  // namespace tvx::gui
