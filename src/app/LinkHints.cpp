/*
 * Builds the terminal hints printed with a share link: curl and wget download commands and a
 * sha256sum check line, all quoting their inputs with shellQuote. Text that holds a control
 * character cannot be quoted, and the lines that depend on it are then left out.
 */
#include "app/LinkHints.h"

namespace tvx {

std::optional<std::string> shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '\'') {
      // A quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::vector<std::string> downloadCommandLines(const DownloadCommandsInput& input) {
  const auto link = shellQuote(input.link);
  if (!link) return {};
  const auto name = shellQuote(input.fileName);
  // When the name sent differs from the file name, curl saves to the quoted file name; otherwise,
  // or when the name cannot be quoted, -OJ keeps the name the server sends.
  std::string curl = input.sentName != input.fileName && name ? "curl -fL -o " + *name : std::string("curl -fLOJ");
  std::string wget = "wget --content-disposition";
  if (input.authUser) {
    const auto user = shellQuote(*input.authUser);
    if (!user) return {};
    curl += " -u " + *user;
    wget += " --user=" + *user + " --ask-password";
  }
  return {"To download it from a terminal:", "  " + curl + " " + *link, "  " + wget + " " + *link};
}

std::vector<std::string> checksumLines(const std::string& hex, const std::string& fileName) {
  std::vector<std::string> lines{"SHA-256: " + hex};
  const std::string entry = hex + "  " + fileName;
  const auto quoted = shellQuote(entry);
  // Unquotable, only the SHA-256 line is given.
  if (!quoted) return lines;
  // Some shells' echo turns backslashes into escapes; printf '%s\n' prints the text as it is.
  const std::string print = entry.find('\\') == std::string::npos ? "echo " : "printf '%s\\n' ";
  lines.push_back("To check a download: " + print + *quoted + " | sha256sum -c");
  return lines;
}

}  // namespace tvx
