// The form window generated from a FormParser: the widgets of its entries, Start and Stop, the
// output area that shows the child run, and the menu bar of link items.
//
// Threads: the toolkit's main thread only (the child's output reaches it through ChildRun).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "addons/gui/ChildRun.h"
#include "addons/gui/FormParser.h"
#include "addons/gui/FormSettings.h"
#include "addons/gui/Menu.h"

class wxButton;
class wxComboBox;
class wxFilePickerCtrl;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

namespace tvx::gui {

// The text the output area keeps: the newest OUTPUT_LIMIT characters, in whole lines, so that a
// share that logs for hours neither fills the memory nor slows every append.
class OutputLimit {
 public:
  static constexpr std::size_t OUTPUT_LIMIT = 200000;
  // Records appended text (its length in characters and its line breaks); returns how many
  // characters to remove from the front.
  std::size_t append(const std::wstring& text);
  void clear();

 private:
  std::deque<std::size_t> lines_;  // lengths of the lines shown, the last one maybe unfinished
  std::size_t total_ = 0;
};

class FormFrame : public wxFrame {
 public:
  FormFrame(const FormParser& parser, FormWindowSettings settings);
  ~FormFrame() override;

  // For tests and the inspector: what the window shows and runs.
  wxString outputText() const;
  bool running() const { return run_ != nullptr; }
  std::optional<pid_t> childPid() const;
  wxButton* startButton() const { return start_; }
  wxButton* stopButton() const { return stop_; }
  wxString fileValue() const;
  void chooseFile(const wxString& path);
  // Takes what the child printed and notices its end; the timer calls it, tests may too.
  void pollChild();

 private:
  struct GroupWidgets {
    std::vector<wxRadioButton*> radios;
    std::vector<wxComboBox*> dropdowns;  // per entry; nullptr for entries without one
  };

  void buildMenus();
  void buildForm();
  void onStart();
  void onStop();
  void onClose(wxCloseEvent& event);
  void appendOutput(const std::string& utf8);
  void updateButtons();
  void enableGroupWidgets();

  const FormParser& parser_;
  FormWindowSettings settings_;
  std::vector<std::string> menuUrls_;
  wxFilePickerCtrl* file_ = nullptr;
  std::vector<GroupWidgets> groups_;
  wxButton* start_ = nullptr;
  wxButton* stop_ = nullptr;
  wxTextCtrl* output_ = nullptr;
  wxStaticText* status_ = nullptr;
  OutputLimit limit_;
  wxTimer poll_;
  std::unique_ptr<ChildRun> run_;
};

// Opens the window-tree inspector for `window`: every window under it with its kind, label and
// place, refreshed on demand. The toolkit owns the inspector; it closes with the form.
void openInspector(wxWindow* window);

}  // namespace tvx::gui
