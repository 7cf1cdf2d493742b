#include "addons/gui/FormWindow.h"

#include <csignal>

#include <glib-unix.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "addons/gui/DisplayCheck.h"
#include "addons/gui/FormFrame.h"
#include "core/Addons.h"
#include "core/GLibLog.h"
#include "core/Kernel.h"

namespace tvx::gui {

namespace {

// The toolkit's own messages go to the program's log: its default target shows errors in a
// message box, which on a failed start-up has no display to go to.
class LoggerTarget : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    const LogLevel ours = level <= wxLOG_Error     ? LogLevel::ERROR
                          : level == wxLOG_Warning ? LogLevel::WARNING
                          : level <= wxLOG_Info    ? LogLevel::INFO
                                                   : LogLevel::DEBUG;
    getLogger("tvx.gui")->log(ours, message.utf8_string());
  }
};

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

// How often a close that waits for a modal dialog looks again.
constexpr guint CLOSE_RETRY_MILLISECONDS = 50;
// The pending close's GLib source, 0 when none waits.
guint pendingClose = 0;
// The modal loop already asked to end (compared, never used: it may be gone).
const wxEventLoopBase* leavingLoop = nullptr;

// A modal dialog (the file chooser's) runs an event loop of its own inside the main one, and the
// code that opened it deletes it once that loop returns: the form, the dialog's parent, must
// outlive it. Closing the form from inside that loop left the dialog open, and closing the
// dialog then crashed on the deleted form.
bool insideModalLoop() {
  const wxEventLoopBase* active = wxEventLoopBase::GetActive();
  return active != nullptr && wxTheApp != nullptr && active != wxTheApp->GetMainLoop();
}

// Ends the modal loop as the dialog's Cancel would: the dialog reports no choice. The native
// file chooser is not among the toolkit's windows, so its loop is what is reached.
void leaveModalLoop() {
  wxEventLoopBase* active = wxEventLoopBase::GetActive();
  if (active == leavingLoop) return;  // asked already; ending it twice would end the main loop
  leavingLoop = active;
  active->Exit(wxID_CANCEL);
}

// Closes the form like its close box: the child run ends with it.
void closeTopWindow() {
  if (wxTheApp != nullptr && wxTheApp->GetTopWindow() != nullptr) wxTheApp->GetTopWindow()->Close(true);
  // The closed window goes at the next idle time, which an otherwise quiet window never reaches.
  wxWakeUpIdle();
}

gboolean closeWhenBackInMainLoop(gpointer) {
  if (insideModalLoop()) {
    leaveModalLoop();
    return G_SOURCE_CONTINUE;
  }
  pendingClose = 0;
  closeTopWindow();
  return G_SOURCE_REMOVE;
}

// SIGINT and SIGTERM: with a modal dialog open, the dialog is cancelled first and the form closes
// once the main loop runs again.
gboolean closeOnSignal(gpointer) {
  if (!insideModalLoop()) {
    closeTopWindow();
  } else if (pendingClose == 0) {
    leaveModalLoop();
    pendingClose = g_timeout_add(CLOSE_RETRY_MILLISECONDS, closeWhenBackInMainLoop, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int showFormWindow(const FormParser& parser, const FormWindowSettings& settings) {
  routeGLibLogs();
  DisplayProbe display = openDisplay();
  if (!display.connection) throw AddonUnavailable(display.failure);
  // The toolkit deletes the active log target in wxEntryCleanup.
  delete wxLog::SetActiveTarget(new LoggerTarget());
  // The toolkit owns the application object from here on and deletes it in wxEntryCleanup.
  wxApp::SetInstance(new FormApp(parser, settings));
  int argc = 1;
  char name[] = "tvx";
  char* argv[] = {name, nullptr};
  if (!wxEntryStart(argc, argv)) {
    wxEntryCleanup();
    throw AddonUnavailable("the toolkit did not start");
  }
  display.connection.reset();  // the toolkit holds a connection of its own now
  const guint sigint = g_unix_signal_add(SIGINT, closeOnSignal, nullptr);
  const guint sigterm = g_unix_signal_add(SIGTERM, closeOnSignal, nullptr);
  int status = 1;
  if (wxTheApp->CallOnInit()) {
    wxTheApp->OnRun();
    status = 0;
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (pendingClose != 0) g_source_remove(pendingClose);
  pendingClose = 0;
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}

}  // namespace tvx::gui
