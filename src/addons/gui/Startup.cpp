/*
 * Holds the checks the form add-on runs before it opens. The Upload add-on is checked before the
 * display, so the Upload message wins when both are missing. The display counts as available when
 * either DISPLAY or WAYLAND_DISPLAY is set. The executable path and the preselected file are read
 * from the environment and from the executable's folder.
 */
#include "addons/gui/Startup.h"

#include <system_error>

#include "core/Addons.h"
#include "core/Environment.h"

namespace tvx::gui {

namespace fs = std::filesystem;

void requireGUIPrerequisites(bool uploadLoaded, bool displayAvailable) {
  if (!uploadLoaded) throw AddonUnavailable(UPLOAD_REQUIRED_MESSAGE);
  if (!displayAvailable) throw AddonUnavailable("no display to show the form on (DISPLAY is not set)");
}

bool displayAvailable() { return envValue("DISPLAY") || envValue("WAYLAND_DISPLAY"); }

fs::path formExecutablePath() {
  if (auto path = envValue("EXE_PATH")) return *path;
  return executablePath();
}

std::optional<fs::path> findDefaultFile(const fs::path& executable) {
  const fs::path absolute = fs::absolute(executable);
  const fs::path folder = absolute.parent_path();
  std::error_code ec;
  std::optional<fs::path> only;
  // A read error on the folder ends the loop, and the check below then yields none. A second entry
  // besides the executable returns none at once, without reading the rest of the folder.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == absolute.filename()) continue;
    if (only) return std::nullopt;
    only = it->path();
  }
  // Subfolders count as entries. A folder holding the executable and one subfolder therefore has
  // one entry, but it fails the regular-file test and yields none.
  if (ec || !only || !fs::is_regular_file(*only, ec)) return std::nullopt;
  return only;
}

}  // namespace tvx::gui
