// The form's argument description: what the window shows (a file chooser, radio groups, read-only
// drop-downs) and how the values it collects travel to the child run as an argument list and are
// read back there. Free of the toolkit, so that the description and the round trip can be tested
// without a display.
//
// Threads: plain values; a parser is built and used on one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Arguments.h"

namespace tvx::gui {

enum class Widget {
  FILE_CHOOSER,  // a path, picked through the chooser's dialog only
  DROPDOWN,      // one of `choices`
  RADIO_ENTRY,   // a flag that is on when its radio button is chosen
};

struct FormEntry {
  std::string dest;                 // the value's name ("file", "noUpload", "upload")
  std::optional<std::string> flag;  // "--no-upload", "-t"; none for a positional entry
  Widget widget = Widget::FILE_CHOOSER;
  std::string label;                         // shown above or beside the widget (the metavariable)
  std::string help;                          // shown under the label; may be empty
  std::vector<std::string> choices;          // DROPDOWN
  std::optional<std::string> defaultValue;   // what the value is when the entry is not given
  std::optional<std::string> storedWhenSet;  // RADIO_ENTRY: what choosing it stores
};

// Exactly one of the entries is given (when `required`); `initialSelection` is chosen when the
// window opens.
struct FormGroup {
  std::string title;
  bool required = true;
  std::vector<FormEntry> entries;
  std::size_t initialSelection = 0;
};

// The values of one run, by `dest`; absent means none.
using FormValues = std::map<std::string, std::optional<std::string>>;

class FormUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FormParser {
 public:
  explicit FormParser(std::string description) : description_(std::move(description)) {}

  void addArgument(FormEntry entry) { positionals_.push_back(std::move(entry)); }
  void addGroup(FormGroup group) { groups_.push_back(std::move(group)); }

  const std::string& description() const { return description_; }
  const std::vector<FormEntry>& positionals() const { return positionals_; }
  const std::vector<FormGroup>& groups() const { return groups_; }

  // The argument list of a run: the chosen entry of each group as its option (with its value),
  // then "--" and the positional values, so that no value is ever read as an option.
  // `chosen[i]` is the entry chosen in group i; `values` holds the widgets' values by dest.
  std::vector<std::string> toArguments(const FormValues& values, const std::vector<std::size_t>& chosen) const;
  // Reads such a list back. Throws FormUsageError for an unknown option, a value outside its
  // choices, a missing value, a missing or second entry of a required group, surplus words.
  FormValues parse(const std::vector<std::string>& words) const;

 private:
  const FormEntry* findOption(const std::string& word, std::size_t& group) const;

  std::string description_;
  std::vector<FormEntry> positionals_;
  std::vector<FormGroup> groups_;
};

// The share form: the file and the "Upload mode" group. `defaultFile` empty means no default.
void configureGUIParser(FormParser& parser, const std::filesystem::path& defaultFile);

// What the share flow reads of a run's values: `file`, and `upload` (absent: peer-to-peer);
// every other option keeps the share flow's default.
ParsedArguments toShareArguments(const FormValues& values);

// The first argument of a child run: the child skips the form and shares at once.
inline constexpr const char* FORM_CHILD_MARK = "--tvx-form-run";

}  // namespace tvx::gui
