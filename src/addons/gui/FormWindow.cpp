#include "addons/gui/FormWindow.h"

#include <csignal>

#include <glib-unix.h>
#include <wx/app.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/utils.h>

#include "core/Utils.h"

namespace tvx::gui {

namespace {

class FormApp : public wxApp {
 public:
  FormApp(const FormParser& parser, FormWindowSettings settings) : parser_(parser), settings_(std::move(settings)) {}

  // The application window's build step: name, images, the form, the inspector, to the front.
  bool OnInit() override {
    SetAppDisplayName(wxString::FromUTF8(settings_.programName));
    wxInitAllImageHandlers();
    const bool inspector = settings_.inspector;
    const auto icon = settings_.imageDirectory / "program_icon.png";
    std::error_code ec;
    const bool hasIcon = !settings_.imageDirectory.empty() && std::filesystem::is_regular_file(icon, ec);
    auto* frame = new FormFrame(parser_, std::move(settings_));
    if (hasIcon) {
      frame->SetIcon(wxIcon(wxString::FromUTF8(icon.string()), wxBITMAP_TYPE_PNG));
    }
    SetTopWindow(frame);
    frame->Show();
    frame->Raise();
    if (inspector) openInspector(frame);
    return true;
  }

 private:
  const FormParser& parser_;
  FormWindowSettings settings_;
};

// SIGINT and SIGTERM close the form like its close box: the child run ends with it.
gboolean closeOnSignal(gpointer) {
  if (wxTheApp != nullptr && wxTheApp->GetTopWindow() != nullptr) wxTheApp->GetTopWindow()->Close(true);
  // The closed window goes at the next idle time, which an otherwise quiet window never reaches.
  wxWakeUpIdle();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int showFormWindow(const FormParser& parser, FormWindowSettings settings) {
  // The toolkit owns the application object from here on and deletes it in wxEntryCleanup.
  wxApp::SetInstance(new FormApp(parser, std::move(settings)));
  int argc = 1;
  char name[] = "tvx";
  char* argv[] = {name, nullptr};
  if (!wxEntryStart(argc, argv)) {
    wxEntryCleanup();
    flushPrint("GUI support not available. Install required dependencies or use CLI mode.");
    return 1;
  }
  const guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, nullptr);
  const guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, nullptr);
  int status = 0;
  if (wxTheApp->CallOnInit()) {
    wxTheApp->OnRun();
  } else {
    status = 1;
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}

}  // namespace tvx::gui
