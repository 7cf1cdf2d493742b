// What the form's window is made with: its title, size, menus and the child run's command. Free
// of the toolkit: the add-on fills it in the program, the window module reads it.
//
// Threads: plain values.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "addons/gui/Menu.h"

namespace tvx::gui {

struct FormWindowSettings {
  std::string programName = "Talvero";
  int width = 610;
  int height = 630;
  std::string language = "english";
  std::filesystem::path imageDirectory;
  bool showPreviewWarning = false;
  bool confirmStop = false;
  bool clearBeforeRun = true;
  std::vector<Menu> menus;
  // The program and the mark of a child run; the form's arguments follow.
  std::vector<std::string> childCommand;
  bool inspector = false;  // GUI_DEBUG: the window-tree inspector opens beside the form
};

}  // namespace tvx::gui
