// The entry points of the tvx-gui module that app/FormWindowModule opens with dlopen.
#include "addons/gui/FormWindow.h"

extern "C" {

__attribute__((visibility("default"))) const char* tvx_module_stamp() { return TVX_MODULE_STAMP; }

__attribute__((visibility("default"))) void tvx_gui_form_window(tvx::gui::FormWindowFunction* show) {
  *show = &tvx::gui::showFormWindow;
}
}
