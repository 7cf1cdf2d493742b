/*
 * Builds the form window: link menus opened through xdg-open, a file picker for the positional
 * entry, a boxed radio group per parser group with optional drop-downs, the output area and
 * Start/Stop. Start gathers the widget values, lets the parser turn them into words appended to
 * the child command, and starts a ChildRun. A 100 ms timer then calls pollChild, which moves
 * output into the area, trimmed by OutputLimit, and on the child's end shows the status and
 * re-enables Start. Closing or destroying the window stops the timer before dropping the run.
 */
#include "addons/gui/FormFrame.h"

#include <exception>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/Process.h"

namespace tvx::gui {

namespace {

constexpr int POLL_MILLISECONDS = 100;
// Menu ids start above the toolkit's reserved ones; an id minus this value is the index into
// menuUrls_.
constexpr int FIRST_MENU_ID = wxID_HIGHEST + 1;

wxString fromUtf8(const std::string& text) {
  wxString converted = wxString::FromUTF8(text.data(), text.size());
  // Output that is not UTF-8 still shows, byte by byte, rather than as nothing.
  if (converted.empty() && !text.empty()) converted = wxString(text.data(), wxConvISO8859_1, text.size());
  return converted;
}

wxStaticText* boldLabel(wxWindow* parent, const std::string& text) {
  auto* label = new wxStaticText(parent, wxID_ANY, fromUtf8(text));
  label->SetFont(label->GetFont().Bold());
  return label;
}

}  // namespace

// lines_ holds the character count of each line including its '\n', the last entry being the
// unfinished line; e.g. from empty, "ab\ncd" gives {3, 2} and total 5. Whole lines leave from the
// front while the total is over the limit, and the returned count is what the caller removes from
// the text control.
std::size_t OutputLimit::append(const std::wstring& text) {
  // The first call opens an empty line so that the increments below always have a last entry.
  if (lines_.empty()) lines_.push_back(0);
  for (wchar_t c : text) {
    ++lines_.back();
    ++total_;
    if (c == L'\n') lines_.push_back(0);
  }
  std::size_t cut = 0;
  // At least one line stays, so a single line longer than the limit is kept whole rather than cut.
  while (total_ > OUTPUT_LIMIT && lines_.size() > 1) {
    cut += lines_.front();
    total_ -= lines_.front();
    lines_.pop_front();
  }
  return cut;
}

// Called together with clearing the text control, so the counts again match an empty area.
void OutputLimit::clear() {
  lines_.clear();
  total_ = 0;
}

// The toolkit owns every window created with a parent (and the frame itself once shown): the
// plain `new` below is how it is handed a child, not an owning pointer of ours.
FormFrame::FormFrame(const FormParser& parser, FormWindowSettings settings)
    : wxFrame(nullptr, wxID_ANY, fromUtf8(settings.programName), wxDefaultPosition,
              wxSize(settings.width, settings.height)),
      parser_(parser),
      settings_(std::move(settings)),
      poll_(this) {
  SetName("form");
  buildMenus();
  buildForm();
  SetSize(wxSize(settings_.width, settings_.height));
  // The timer was created with this frame as its owner, so its ticks arrive here.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { pollChild(); });
  Bind(wxEVT_CLOSE_WINDOW, &FormFrame::onClose, this);
  // No run yet: Start enabled, Stop disabled.
  updateButtons();
}

FormFrame::~FormFrame() {
  // Stopped first so no tick reaches pollChild while the run is being torn down.
  poll_.Stop();
  run_.reset();  // ends the child, and with it the reader thread that feeds this window
}

void FormFrame::buildMenus() {
  if (settings_.menus.empty()) return;
  auto* bar = new wxMenuBar();
  for (const auto& menu : settings_.menus) {
    auto* items = new wxMenu();
    for (const auto& item : menu.items) {
      // The id is taken from the count before the push, so ids run on across all menus; the second
      // item overall gets FIRST_MENU_ID + 1 and opens menuUrls_[1].
      const int id = FIRST_MENU_ID + static_cast<int>(menuUrls_.size());
      menuUrls_.push_back(item.url);
      items->Append(id, fromUtf8(literalMenuLabel(item.menuTitle)));
    }
    bar->Append(items, fromUtf8(literalMenuLabel(menu.name)));
  }
  SetMenuBar(bar);
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
    const auto index = static_cast<std::size_t>(event.GetId() - FIRST_MENU_ID);
    // Ids outside the link items are passed on to the toolkit.
    if (index >= menuUrls_.size()) return event.Skip();
    try {
      // The desktop's opener, detached: the browser outlives the window if it likes.
      Process::startDetached({"xdg-open", menuUrls_[index]});
    } catch (const std::exception& e) {
      // A failure to start the opener is shown in the output area, not in a dialog.
      appendOutput(std::string("Cannot open ") + menuUrls_[index] + ": " + e.what() + "\n");
    }
  });
}

void FormFrame::buildForm() {
  auto* panel = new wxPanel(this, wxID_ANY);
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto* title = boldLabel(panel, settings_.programName);
  title->SetFont(title->GetFont().Scaled(1.4F));
  column->Add(title, 0, wxLEFT | wxRIGHT | wxTOP, 12);
  column->Add(new wxStaticText(panel, wxID_ANY, fromUtf8(parser_.description())), 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);

  // Each positional entry gets a bold label, its help and a file picker named after its dest.
  for (const auto& entry : parser_.positionals()) {
    column->Add(boldLabel(panel, entry.label), 0, wxLEFT | wxRIGHT, 12);
    if (!entry.help.empty())
      column->Add(new wxStaticText(panel, wxID_ANY, fromUtf8(entry.help)), 0, wxLEFT | wxRIGHT, 12);
    file_ = new wxFilePickerCtrl(panel, wxID_ANY, fromUtf8(entry.defaultValue.value_or("")), fromUtf8(entry.help),
                                 wxFileSelectorDefaultWildcardStr, wxDefaultPosition, wxDefaultSize,
                                 wxFLP_OPEN | wxFLP_FILE_MUST_EXIST | wxFLP_USE_TEXTCTRL);
    file_->SetName(entry.dest);
    // The path given to the constructor does not reach the text field on GTK.
    if (entry.defaultValue) chooseFile(fromUtf8(*entry.defaultValue));
    // A file is picked through the dialog only: a typed name could name nothing at all.
    if (auto* text = file_->GetTextCtrl()) text->SetEditable(false);
    column->Add(file_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  }

  for (const auto& group : parser_.groups()) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, panel, fromUtf8(group.title));
    GroupWidgets widgets;
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      const auto& entry = group.entries[i];
      // wxRB_GROUP on the first button starts a new radio group, so each box's buttons exclude
      // only one another.
      auto* radio = new wxRadioButton(box->GetStaticBox(), wxID_ANY, fromUtf8(entry.label), wxDefaultPosition,
                                      wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
      radio->SetName(entry.dest);
      radio->SetValue(i == group.initialSelection);
      radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { enableGroupWidgets(); });
      box->Add(radio, 0, wxALL, 4);
      widgets.radios.push_back(radio);
      wxComboBox* dropdown = nullptr;
      if (entry.widget == Widget::DROPDOWN) {
        if (!entry.help.empty())
          box->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY, fromUtf8(entry.help)), 0, wxLEFT, 28);
        wxArrayString choices;
        for (const auto& choice : entry.choices) choices.Add(fromUtf8(choice));
        // With choices it is a read-only list that starts on the first; without, an ordinary box.
        const long style = choices.empty() ? 0 : wxCB_READONLY;
        // This mirrors toArguments, which also falls back to the first choice.
        dropdown = new wxComboBox(box->GetStaticBox(), wxID_ANY, choices.empty() ? wxString() : choices[0],
                                  wxDefaultPosition, wxDefaultSize, choices, style);
        dropdown->SetName(entry.dest);
        if (!choices.empty()) dropdown->SetSelection(0);
        box->Add(dropdown, 0, wxLEFT | wxBOTTOM, 28);
      }
      // A nullptr is kept for entries without a drop-down so that dropdowns stays index-aligned
      // with radios and the parser's entries.
      widgets.dropdowns.push_back(dropdown);
    }
    groups_.push_back(std::move(widgets));
    column->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  }
  // Run once now so that only the initially selected entry's drop-down starts enabled.
  enableGroupWidgets();

  output_ = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
  output_->SetName("output");
  output_->SetFont(wxFont(wxFontInfo().Family(wxFONTFAMILY_TELETYPE)));
  // Proportion 1: the output area takes whatever height the rest leaves.
  column->Add(output_, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  status_ = new wxStaticText(panel, wxID_ANY, wxString());
  status_->SetName("status");
  row->Add(status_, 1, wxALIGN_CENTER_VERTICAL);
  start_ = new wxButton(panel, wxID_ANY, "&Start");
  start_->SetName("start");
  stop_ = new wxButton(panel, wxID_ANY, "S&top");
  stop_->SetName("stop");
  row->Add(start_, 0, wxLEFT, 6);
  row->Add(stop_, 0, wxLEFT, 6);
  column->Add(row, 0, wxEXPAND | wxALL, 12);
  start_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onStart(); });
  stop_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onStop(); });

  panel->SetSizer(column);
}

// A drop-down is enabled only while its own radio button is selected; any radio change refreshes
// every group.
void FormFrame::enableGroupWidgets() {
  for (auto& group : groups_) {
    for (std::size_t i = 0; i < group.radios.size(); ++i) {
      if (group.dropdowns[i] != nullptr) group.dropdowns[i]->Enable(group.radios[i]->GetValue());
    }
  }
}

// Empty when the form has no positional entry.
wxString FormFrame::fileValue() const { return file_ != nullptr ? file_->GetPath() : wxString(); }

void FormFrame::chooseFile(const wxString& path) {
  if (file_ == nullptr) return;
  file_->SetPath(path);
  // ChangeValue writes the field without raising a text-changed event.
  if (auto* text = file_->GetTextCtrl()) text->ChangeValue(path);
}

wxString FormFrame::outputText() const { return output_->GetValue(); }

std::optional<pid_t> FormFrame::childPid() const {
  if (!run_) return std::nullopt;
  return run_->pid();
}

// Ignored while a run exists; an empty file path prints a hint and starts nothing.
void FormFrame::onStart() {
  if (run_) return;
  if (settings_.clearBeforeRun) {
    output_->Clear();
    limit_.clear();
  }
  FormValues values;
  if (file_ != nullptr) {
    const std::string path = fileValue().utf8_string();
    if (path.empty()) {
      appendOutput("Please choose a file to share.\n");
      return;
    }
    // Absolute, so that no name the user picked ("--cli", "-t") reads as an option anywhere.
    values["file"] = std::filesystem::absolute(std::filesystem::u8path(path)).string();
  }
  std::vector<std::size_t> chosen;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const auto& group = groups_[g];
    std::size_t pick = 0;
    // pick stays 0 if no button reads as set; every drop-down is read, but toArguments uses only
    // the picked entry's.
    for (std::size_t i = 0; i < group.radios.size(); ++i) {
      if (group.radios[i]->GetValue()) pick = i;
      if (group.dropdowns[i] != nullptr) {
        // groups_ was built in the parser's group order, so index g names the same group on both
        // sides.
        values[parser_.groups()[g].entries[i].dest] = group.dropdowns[i]->GetValue().utf8_string();
      }
    }
    chosen.push_back(pick);
  }
  // A copy, so the settings' command stays unchanged for the next run.
  auto argv = settings_.childCommand;
  const auto words = parser_.toArguments(values, chosen);
  argv.insert(argv.end(), words.begin(), words.end());
  try {
    run_ = std::make_unique<ChildRun>(std::move(argv));
  } catch (const std::exception& e) {
    appendOutput(std::string(e.what()) + "\n");
    return;
  }
  status_->SetLabel("Running");
  poll_.Start(POLL_MILLISECONDS);
  updateButtons();
}

// Only asks the child to end; Stop stays enabled, and the end is noticed by pollChild, which also
// forces it after ChildRun's grace.
void FormFrame::onStop() {
  if (!run_) return;
  status_->SetLabel("Stopping");
  run_->stop();
}

void FormFrame::pollChild() {
  if (!run_) return;
  // finished comes first: once it reports a status the output has ended, so the takeOutput that
  // follows hands over everything left, the last unterminated line included.
  const auto status = run_->finished();
  const std::string output = run_->takeOutput();
  if (!output.empty()) appendOutput(output);
  if (!status) return;
  // Read before the reset; a run that was stopped shows "Stopped" whatever its exit status.
  const bool stopped = run_->stopping();
  run_.reset();
  poll_.Stop();
  status_->SetLabel(stopped        ? wxString("Stopped")
                    : *status == 0 ? wxString("Finished successfully")
                                   : wxString::Format("Finished with status %d", *status));
  updateButtons();
}

void FormFrame::appendOutput(const std::string& utf8) {
  const wxString text = fromUtf8(utf8);
  // Appending at the end costs the appended text alone; the front is cut in whole lines.
  output_->AppendText(text);
  // The text is appended first, then the front is trimmed by the count OutputLimit returns.
  const std::size_t cut = limit_.append(text.ToStdWstring());
  if (cut > 0) output_->Remove(0, static_cast<long>(cut));
}

void FormFrame::updateButtons() {
  start_->Enable(!run_);
  stop_->Enable(run_ != nullptr);
}

void FormFrame::onClose(wxCloseEvent& event) {
  // No confirmation: closing the window ends the run.
  poll_.Stop();
  run_.reset();
  // Skip lets the toolkit's default close handling go on and destroy the frame.
  event.Skip();
}

}  // namespace tvx::gui
