// The extra lines under the link: the QR code drawn with half blocks (read back by a real
// scanner), shell quoting, and the download and checksum commands.
#include <gtest/gtest.h>

#include <fstream>

#include "app/LinkHints.h"
#include "app/QrCode.h"
#include "core/Process.h"
#include "support/Files.h"

namespace tvx {
namespace {

const std::string LINK = "https://relay.example.test:41234/AbCd1234";

// The first line that a command prints on standard output.
std::optional<std::string> firstLineOf(std::vector<std::string> argv, const std::filesystem::path& folder = {}) {
  Process::Options options;
  options.argv = std::move(argv);
  options.workingDirectory = folder;
  options.output = Process::Output::SEPARATE;
  Process process(std::move(options));
  return process.readLine(std::chrono::seconds(30));
}

// The picture that the half blocks show, one bool per module, true where the terminal shows
// light (a drawn half). Fails the test on a character that is not one of the four.
std::vector<std::vector<bool>> lightModulesOf(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (std::size_t i = 0; i < line.size();) {
      const std::string_view rest = std::string_view(line).substr(i);
      bool top = false;
      bool bottom = false;
      if (rest.starts_with(" ")) {
        i += 1;
      } else if (rest.starts_with("█")) {
        top = bottom = true;
        i += 3;
      } else if (rest.starts_with("▀")) {
        top = true;
        i += 3;
      } else if (rest.starts_with("▄")) {
        bottom = true;
        i += 3;
      } else {
        ADD_FAILURE() << "unexpected character in " << line;
        return rows;
      }
      upper.push_back(top);
      lower.push_back(bottom);
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// Light modules white, the others black, each module a square of pixels, as a PGM picture.
void writePicture(const std::filesystem::path& path, const std::vector<std::vector<bool>>& light) {
  constexpr int SCALE = 6;
  const auto side = static_cast<int>(light.front().size());
  const auto height = static_cast<int>(light.size());
  std::ofstream out(path, std::ios::binary);
  out << "P5 " << side * SCALE << " " << height * SCALE << " 255\n";
  for (int y = 0; y < height * SCALE; ++y) {
    for (int x = 0; x < side * SCALE; ++x) {
      out.put(light[static_cast<std::size_t>(y / SCALE)][static_cast<std::size_t>(x / SCALE)] ? '\xff' : '\0');
    }
  }
}

TEST(QrCode, DrawsTheSymbolWithAQuietZoneTwoModuleRowsPerLine) {
  const QrModules modules = encodeQrCode(LINK);
  ASSERT_GE(modules.width, 21);
  EXPECT_EQ((modules.width - 17) % 4, 0) << "not a QR symbol size";
  const auto lines = renderQrHalfBlocks(modules);
  const int side = modules.width + 2 * QR_QUIET_ZONE;
  ASSERT_EQ(static_cast<int>(lines.size()), (side + 1) / 2);

  const auto light = lightModulesOf(lines);
  for (int y = 0; y < side; ++y) {
    const auto& row = light[static_cast<std::size_t>(y)];
    ASSERT_EQ(static_cast<int>(row.size()), side) << "row " << y;
    for (int x = 0; x < side; ++x) {
      const int mx = x - QR_QUIET_ZONE;
      const int my = y - QR_QUIET_ZONE;
      const bool inSymbol = mx >= 0 && my >= 0 && mx < modules.width && my < modules.width;
      // The quiet zone is light all round; inside, light exactly where the symbol is not dark.
      ASSERT_EQ(row[static_cast<std::size_t>(x)], !inSymbol || !modules.isDark(mx, my)) << x << "," << y;
    }
  }
  // The finder pattern's corner module is dark.
  EXPECT_TRUE(modules.isDark(0, 0));
}

TEST(QrCode, AScannerReadsTheLinkBackFromTheDrawnLines) {
  const test::TempDir dir;
  auto light = lightModulesOf(renderQrHalfBlocks(encodeQrCode(LINK)));
  light.pop_back();  // the lower half of the last line lies below the picture
  const auto picture = dir / "code.pgm";
  writePicture(picture, light);

  EXPECT_EQ(firstLineOf({"zbarimg", "--quiet", "--raw", "--nodbus", picture.string()}), LINK);
}

TEST(QrCode, TextTooLongForAnySymbolIsRefused) {
  EXPECT_THROW(encodeQrCode(std::string(8000, 'a')), std::runtime_error);
}

TEST(ShellQuote, OneWordWithNothingExpanded) {
  struct Case {
    std::string text;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {"plain.txt", "'plain.txt'"},
      {"", "''"},
      {"my file.txt", "'my file.txt'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf ~)`id`$HOME *", "'$(rm -rf ~)`id`$HOME *'"},
      {"back\\slash \"double\"", "'back\\slash \"double\"'"},
      {"-rf", "'-rf'"},
      {"naïve €", "'naïve €'"},
      {"two\nlines", std::nullopt},
      {"carriage\rreturn", std::nullopt},
      {"tab\there", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {"escape\x1b[2J", std::nullopt},
      {"delete\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;
  }
}

// What a POSIX shell makes of the quoted word: the text itself, as one argument.
TEST(ShellQuote, TheShellGivesBackTheTextAsOneArgument) {
  for (const std::string text : {"my file's \"copy\" $(id) `id` $HOME * \\n ; | & < >", "'", "a'b'c", ""}) {
    const auto quoted = shellQuote(text);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(firstLineOf({"sh", "-c", "set -- " + *quoted + "; printf '%s|%s\\n' \"$#\" \"$1\""}), "1|" + text)
        << *quoted;
  }
}

TEST(DownloadCommands, QuoteTheLinkAndNeverCarryThePassword) {
  struct Case {
    const char* name;
    DownloadCommandsInput input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain",
       {.link = LINK, .fileName = "report.pdf", .sentName = "report.pdf", .authUser = std::nullopt},
       {"To download it from a terminal:", "  curl -fLOJ '" + LINK + "'",
        "  wget --content-disposition '" + LINK + "'"}},
      {"user asks for the password",
       {.link = LINK, .fileName = "report.pdf", .sentName = "report.pdf", .authUser = "o'neil"},
       {"To download it from a terminal:", "  curl -fLOJ -u 'o'\\''neil' '" + LINK + "'",
        "  wget --content-disposition --user='o'\\''neil' --ask-password '" + LINK + "'"}},
      // curl would keep "my%20file.txt"; told the name, it saves what the check line names.
      {"name the server escapes",
       {.link = LINK, .fileName = "my file.txt", .sentName = "my%20file.txt", .authUser = std::nullopt},
       {"To download it from a terminal:", "  curl -fL -o 'my file.txt' '" + LINK + "'",
        "  wget --content-disposition '" + LINK + "'"}},
      {"user with a line break", {.link = LINK, .fileName = "a", .sentName = "a", .authUser = "x\ny"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadCommandLines(c.input), c.lines) << c.name;
  }
}

TEST(ChecksumLines, TheCheckLineNamesTheFileSafely) {
  const std::string hex(64, 'a');
  struct Case {
    std::string fileName;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"report.pdf", {"SHA-256: " + hex, "To check a download: echo '" + hex + "  report.pdf' | sha256sum -c"}},
      {"it's $(x).txt",
       {"SHA-256: " + hex, "To check a download: echo '" + hex + "  it'\\''s $(x).txt' | sha256sum -c"}},
      {"a\\n.txt", {"SHA-256: " + hex, "To check a download: printf '%s\\n' '" + hex + "  a\\n.txt' | sha256sum -c"}},
      {"two\nlines", {"SHA-256: " + hex}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checksumLines(hex, c.fileName), c.lines) << c.fileName;
  }
}

// The check line, pasted into a shell in the folder of a download, passes; with other bytes it fails.
TEST(ChecksumLines, Sha256sumAcceptsTheLineForTheRightBytesOnly) {
  const test::TempDir dir;
  const std::string name = "it's a \"file\" $(x) \\ here.txt";
  dir.file(name, "hello\n");
  // sha256 of "hello\n"
  const std::string hex = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  for (const auto& [content, status] : {std::pair{"hello\n", 0}, std::pair{"hullo\n", 1}}) {
    dir.file(name, content);
    const auto lines = checksumLines(hex, name);
    ASSERT_EQ(lines.size(), 2u);
    const std::string command = lines[1].substr(lines[1].find(": ") + 2);
    EXPECT_EQ(firstLineOf({"sh", "-c", command + " >/dev/null 2>&1; echo $?"}, dir.path()), std::to_string(status))
        << command;
  }
}

}  // namespace
}  // namespace tvx
