/*
 * Converts between form values and command-line words in both directions. toArguments writes, for
 * each group, only the picked entry's flag (plus the drop-down value), then "--" and the
 * positionals; parse reads such words back, filling defaults, checking choices, conflicts within a
 * group and required entries, and throwing FormUsageError with a message. configureGUIParser sets
 * up the share form: a file positional and a required "Upload mode" group of --no-upload and -t.
 * toShareArguments maps the values onto a share command.
 */
#include "addons/gui/FormParser.h"

#include <algorithm>

#include "core/Settings.h"

namespace tvx::gui {

// e.g. chosen {1}, upload "X" and file "/a/b" give {"-t", "X", "--", "/a/b"}; chosen {0} gives
// {"--no-upload", "--", "/a/b"}.
std::vector<std::string> FormParser::toArguments(const FormValues& values,
                                                 const std::vector<std::size_t>& chosen) const {
  std::vector<std::string> words;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const auto& group = groups_[g];
    // Groups missing from chosen fall back to their initial selection; an out-of-range pick writes
    // nothing for that group.
    const std::size_t pick = g < chosen.size() ? chosen[g] : group.initialSelection;
    if (pick >= group.entries.size()) continue;
    const auto& entry = group.entries[pick];
    if (!entry.flag) continue;
    words.push_back(*entry.flag);
    if (entry.widget == Widget::DROPDOWN) {
      const auto it = values.find(entry.dest);
      const bool hasValue = it != values.end() && it->second;
      // A read-only drop-down always holds one of its choices; the first stands in for none.
      words.push_back(hasValue ? *it->second : entry.choices.empty() ? std::string() : entry.choices.front());
    }
  }
  // Always written, so a positional that begins with '-' is not read as an option by parse.
  words.emplace_back("--");
  for (const auto& entry : positionals_) {
    const auto it = values.find(entry.dest);
    if (it != values.end() && it->second) words.push_back(*it->second);
  }
  return words;
}

// The first entry with that flag wins; group is written only when one is found, and entries
// without a flag never match.
const FormEntry* FormParser::findOption(const std::string& word, std::size_t& group) const {
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (const auto& entry : groups_[g].entries) {
      if (entry.flag == word) {
        group = g;
        return &entry;
      }
    }
  }
  return nullptr;
}

FormValues FormParser::parse(const std::vector<std::string>& words) const {
  FormValues values;
  // Every dest first gets its default, so the result has a key for each entry, given or not.
  for (const auto& entry : positionals_) values[entry.dest] = entry.defaultValue;
  for (const auto& group : groups_) {
    for (const auto& entry : group.entries) values[entry.dest] = entry.defaultValue;
  }

  // Per group, which entry was given: repeating the same flag is allowed, a second flag of the
  // same group is an error.
  std::vector<const FormEntry*> given(groups_.size(), nullptr);
  std::size_t positional = 0;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is taken as a positional.
    if (!optionsEnded && word.size() > 1 && word.front() == '-') {
      std::size_t g = 0;
      const FormEntry* entry = findOption(word, g);
      if (entry == nullptr) throw FormUsageError("unrecognized arguments: " + word);
      if (given[g] != nullptr && given[g] != entry) {
        throw FormUsageError("argument " + word + ": not allowed with argument " + *given[g]->flag);
      }
      given[g] = entry;
      if (entry->widget == Widget::DROPDOWN) {
        if (i + 1 >= words.size()) throw FormUsageError("argument " + word + ": expected one argument");
        // The next word is taken as the value even when it begins with '-'.
        const std::string& value = words[++i];
        // An entry without choices accepts any value.
        if (!entry->choices.empty() &&
            std::find(entry->choices.begin(), entry->choices.end(), value) == entry->choices.end()) {
          throw FormUsageError("argument " + word + ": invalid choice: '" + value + "'");
        }
        values[entry->dest] = value;
      } else {
        // Plain entries store their fixed storedWhenSet value, e.g. "false" for --no-upload.
        values[entry->dest] = entry->storedWhenSet;
      }
      continue;
    }
    if (positional >= positionals_.size()) throw FormUsageError("unrecognized arguments: " + word);
    values[positionals_[positional++].dest] = word;
  }
  // Positionals not given are fine only when they have a default.
  for (; positional < positionals_.size(); ++positional) {
    if (!positionals_[positional].defaultValue) {
      throw FormUsageError("the following arguments are required: " + positionals_[positional].label);
    }
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].required && given[g] == nullptr) {
      std::string flags;
      // e.g. "one of the arguments --no-upload -t is required".
      for (const auto& entry : groups_[g].entries) flags += (flags.empty() ? "" : " ") + entry.flag.value_or("");
      throw FormUsageError("one of the arguments " + flags + " is required");
    }
  }
  return values;
}

// The file entry has a default only when a non-empty path is passed.
void configureGUIParser(FormParser& parser, const std::filesystem::path& defaultFile) {
  parser.addArgument({.dest = "file",
                      .flag = std::nullopt,
                      .widget = Widget::FILE_CHOOSER,
                      .label = "File",
                      .help = "Choose a file you want to share",
                      .choices = {},
                      .defaultValue = defaultFile.empty() ? std::nullopt : std::optional(defaultFile.string()),
                      .storedWhenSet = std::nullopt});
  std::vector<std::string> labels;
  // The labels keep RETENTION_TIMES order and become -t's choices, so parse rejects any other
  // value.
  for (const auto& [label, seconds] : RETENTION_TIMES()) labels.push_back(label);
  parser.addGroup({.title = "Upload mode",
                   .required = true,
                   .entries = {{.dest = "noUpload",
                                .flag = "--no-upload",
                                .widget = Widget::RADIO_ENTRY,
                                .label = "Directly share file (P2P, need to keep running for the others download)",
                                .help = {},
                                .choices = {},
                                .defaultValue = "true",
                                .storedWhenSet = "false"},
                               {.dest = "upload",
                                .flag = "-t",
                                .widget = Widget::DROPDOWN,
                                .label = "Upload file to Talvero server to share it",
                                .help = "Share duration after upload",
                                .choices = labels,
                                .defaultValue = std::nullopt,
                                .storedWhenSet = std::nullopt}},
                   .initialSelection = 0});
}

// Absent keys leave the fields as ParsedArguments starts them; maxDownloads and timeout are set to
// 0, and upload is copied as is, empty after parse unless -t was given.
ParsedArguments toShareArguments(const FormValues& values) {
  ParsedArguments args;
  args.command = "share";
  if (const auto it = values.find("file"); it != values.end()) args.file = it->second;
  if (const auto it = values.find("upload"); it != values.end()) args.upload = it->second;
  args.maxDownloads = 0;
  args.timeout = 0;
  args.authUser = DEFAULT_AUTH_USER_NAME;
  return args;
}

}  // namespace tvx::gui
