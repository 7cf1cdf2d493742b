// Copy-paste lines for the sharer's terminal under the link: commands that download the link
// from a shell, and the check of a download against the file's SHA-256. Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// `text` as one word for a POSIX shell: single-quoted, each ' written as '\''. Nothing inside
// is expanded ($(...), `...`, $VAR, globs). nullopt for text with control characters (a line
// break would split the pasted command), which no quoting makes safe to paste.
std::optional<std::string> shellQuote(std::string_view text);

struct DownloadCommandsInput {
  std::string link;
  std::string fileName;                 // the shared file's name
  std::string sentName;                 // the name the server puts in Content-Disposition
  std::optional<std::string> authUser;  // set when the link asks for a password
};

// "To download it from a terminal:" and a curl and a wget command. With a user the commands ask
// for the password themselves; it is never part of the line. Both save the file under its own
// name, so the check line fits either: curl keeps the server's percent escapes, so for a name
// that has them it is told the name. Empty when the link or the user cannot be quoted.
std::vector<std::string> downloadCommandLines(const DownloadCommandsInput& input);

// "SHA-256: {hex}", then a line with a sha256sum check of a download of `fileName` in the
// current folder (left out when the name cannot be quoted).
std::vector<std::string> checksumLines(const std::string& hex, const std::string& fileName);

}  // namespace tvx
