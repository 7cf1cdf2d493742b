#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/Ports.h"

namespace tvx {
namespace {

using test::LogCapture;
using test::PrintCapture;
using test::processGone;
using test::readFile;
using test::ScopedEnv;
using test::StdoutRedirect;
using test::TempDir;

// ---------------------------------------------------------------------------
// formatSize
// ---------------------------------------------------------------------------
struct SizeCase {
  double size;
  std::optional<int> decimals;
  const char* expected;
};

TEST(FormatSize, MatchesTheTable) {
  // The table shows that the divisor is 1000 while the number of decimals depends on 1024-based
  // thresholds. 1000000000 is below ONE_GB and gives "1G", but ONE_GB (1073741824) gives "1.1G".
  // 1e12 is below ONE_TB and gets one decimal ("1.0T"), while ONE_TB gets two ("1.10T"). Ties
  // round half to even, so 1500 and 2500 both give "2K".
  const SizeCase cases[] = {
      {0, {}, "0 Bytes"},
      {1, {}, "1 Bytes"},
      {999, {}, "999 Bytes"},
      {0.5, {}, "0 Bytes"},  // half to even
      {0.5, 2, "0.50 Bytes"},
      {1000, {}, "1K"},
      {1024, {}, "1K"},
      {1025, {}, "1K"},
      {1500, {}, "2K"},  // half to even
      {2500, {}, "2K"},  // half to even
      {3500, {}, "4K"},
      {999999, {}, "1000K"},
      {123456789, {}, "123M"},
      {999999999, {}, "1000M"},  // still below ONE_GB: no decimals
      {1000000000, {}, "1G"},
      {static_cast<double>(ONE_GB), {}, "1.1G"},
      {1000000000000, {}, "1.0T"},
      {static_cast<double>(ONE_TB), {}, "1.10T"},
      {1e15, {}, "1.00P"},
      {1e18, {}, "1.00E"},
      {1e21, {}, "1.00Z"},
      {1e24, {}, "1.00Y"},
      {1e27, {}, "1000.00Y"},  // nothing above Y
      {1500, 1, "1.5K"},
      {5242880, 2, "5.24M"},
      {123456789, 3, "123.457M"},
  };
  // The size is streamed after a mismatch so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(formatSize(c.size, c.decimals), c.expected) << "size " << c.size;
  }
}

// The third argument leaves the text unchanged: a single byte still reads "Bytes".
TEST(FormatSize, PluralFlagKeepsTheText) {
  EXPECT_EQ(formatSize(1, std::nullopt, false), "1 Bytes");
  EXPECT_EQ(formatSize(2048, std::nullopt, true), "2K");
}

// The unit constants are 1024-based even though formatSize divides by 1000.
TEST(ByteUnits, ArePowersOf1024) {
  EXPECT_EQ(ONE_KB, 1024u);
  EXPECT_EQ(ONE_MB, 1048576u);
  EXPECT_EQ(ONE_GB, 1073741824u);
  EXPECT_EQ(ONE_TB, 1099511627776u);
}

// ---------------------------------------------------------------------------
// flushPrint
// ---------------------------------------------------------------------------
TEST(FlushPrint, LinesFromManyThreadsStayWhole) {
  // Four threads each print 200 lines made of 3000 copies of their own letter into a file that
  // stands in for stdout. The long lines make any interleaving visible.
  TempDir dir;
  const auto path = dir / "out.txt";
  constexpr int THREADS = 4;
  constexpr int LINES = 200;
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    StdoutRedirect redirect(::fileno(file));
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        // Long lines, so that a torn write would show.
        const std::string line(3000, static_cast<char>('a' + t));
        for (int i = 0; i < LINES; ++i) flushPrint(line);
      });
    }
    // Clearing the vector joins every jthread, so all writes have finished before the file is
    // closed and read.
    threads.clear();
    std::fclose(file);
  }
  std::istringstream text(readFile(path));
  std::map<char, int> counts;
  std::string line;
  while (std::getline(text, line)) {
    ASSERT_EQ(line.size(), 3000u);
    // If part of another thread's line landed inside this one, a second letter would appear and
    // find_first_not_of would not return npos.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line was torn";
    ++counts[line[0]];
  }
  // Each letter must count exactly 200, so no line was lost or split into two.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(counts[static_cast<char>('a' + t)], LINES);
}

TEST(FlushPrint, EmptyCallPrintsAnEmptyLine) {
  PrintCapture capture;
  // With no argument flushPrint still emits one line, an empty one.
  flushPrint();
  flushPrint("x");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"", "x"}));
}

// ---------------------------------------------------------------------------
// sendException
// ---------------------------------------------------------------------------
std::vector<std::string> errorBlock(const std::string& first, const std::string& action) {
  // These are the lines sendException is expected to print: the prefixed message, the action, a
  // blank line, the support line, the promise line and a closing blank line.
  return {first,
          action,
          "",
          std::string("If you still get the same problem, please contact us at ") + supportUrl() + ".",
          "We will fix the problem as soon as possible.",
          ""};
}

TEST(SendException, PrintsTheBlockAndLogs) {
  struct Case {
    bool withError;
    std::optional<std::string> action;
    std::optional<std::string> prefix;
    std::vector<std::string> expected;
  };
  // Without an action the text "Please try again or try later." is used. The prefix and the
  // message are joined as "prefix: message". A string and an exception with the same text give
  // identical output.
  const Case cases[] = {
      {true, {}, {}, errorBlock("Oops, something went wrong: disk full", "Please try again or try later.")},
      {false, {}, {}, errorBlock("Oops, something went wrong: disk full", "Please try again or try later.")},
      {true, "Free some space.", {}, errorBlock("Oops, something went wrong: disk full", "Free some space.")},
      {false, "Free some space.", "Upload failed", errorBlock("Upload failed: disk full", "Free some space.")},
  };
  ScopedEnv env;
  // With RAISE_EXCEPTION unset, sendException only prints and logs. It must not throw here.
  env.unset("RAISE_EXCEPTION");
  for (const auto& c : cases) {
    PrintCapture capture;
    LogCapture logs;
    const auto logger = getLogger("tvx.test");
    const std::runtime_error error("disk full");
    if (c.withError)
      sendException(logger, error, c.action, c.prefix.value_or(DEFAULT_ERROR_PREFIX));
    else
      sendException(logger, std::string("disk full"), c.action, c.prefix.value_or(DEFAULT_ERROR_PREFIX));
    EXPECT_EQ(capture.lines(), c.expected);
    const auto records = logs.records();
    // Exactly one ERROR record is written, and it holds the bare error text rather than the
    // printed block.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::ERROR);
    EXPECT_EQ(records[0].rawMessage, "disk full");
  }
}

TEST(SendException, MessageFromAHandlerLogsTheHandledError) {
  ScopedEnv env;
  env.unset("RAISE_EXCEPTION");
  PrintCapture capture;
  LogCapture logs;
  try {
    throw std::out_of_range("slot 9");
  } catch (const std::exception&) {
    // Called inside a catch block with only a string, sendException still records the text and
    // type of the exception being handled. Outside a handler, records[1] shows the exception text
    // stays empty.
    sendException(getLogger("tvx.test"), std::string("Could not find the slot"));
  }
  sendException(getLogger("tvx.test"), std::string("outside a handler"));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].rawMessage, "Could not find the slot");
  EXPECT_EQ(records[0].exceptionText, "slot 9");
  EXPECT_NE(records[0].exceptionType.find("out_of_range"), std::string::npos) << records[0].exceptionType;
  EXPECT_EQ(records[1].exceptionText, "");
}

TEST(SendException, RaisesAgainOnlyWhenAskedTo) {
  PrintCapture capture;
  ScopedEnv env;
  const auto logger = getLogger("tvx.test");

  // Only the exact value "True" makes sendException throw. "true", "1" and "False" all leave it
  // quiet.
  for (const char* value : {"true", "1", "False"}) {
    env.set("RAISE_EXCEPTION", value);
    EXPECT_NO_THROW(sendException(logger, std::string("quiet")));
  }

  env.set("RAISE_EXCEPTION", "True");
  // A plain string message is raised as std::runtime_error.
  EXPECT_THROW(sendException(logger, std::string("loud")), std::runtime_error);
  // The error being handled comes back as itself, with its own type.
  try {
    try {
      throw std::out_of_range("index");
    } catch (const std::exception& e) {
      // Inside a handler the current exception is rethrown with its own dynamic type, so the outer
      // catch for std::out_of_range receives it.
      sendException(logger, e);
    }
    FAIL() << "expected a rethrow";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index");
  }
  // An error that is not being handled is raised with its text.
  const std::logic_error standalone("standalone");
  try {
    // An exception object that is not being handled is thrown again with the same what() text. Its
    // type is not checked here, so it is caught as std::exception.
    sendException(logger, standalone);
    FAIL() << "expected a throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "standalone");
  }
}

// ---------------------------------------------------------------------------
// getAvailablePort
// ---------------------------------------------------------------------------
TEST(GetAvailablePort, RefusesAPortInUseAndFindsAFreeOne) {
  // With no argument the call returns a port in 1..65535. Given a port that is free, it returns
  // that same port.
  const int free = getAvailablePort();
  ASSERT_GT(free, 0);
  ASSERT_LE(free, 65535);
  EXPECT_EQ(getAvailablePort(free), free);

  // HeldPort keeps a port bound while the test runs. Asking for that port must throw system_error
  // carrying EADDRINUSE and the exact message.
  const test::HeldPort holder;
  const int held = holder.port();

  try {
    getAvailablePort(held);
    FAIL() << "a held port was reported free";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(held) + " is already in use or not available");
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

// ---------------------------------------------------------------------------
// getJSONWriter
// ---------------------------------------------------------------------------
TEST(GetJSONWriter, AbsentWithoutAPath) {
  // With no json path, or with an empty one, no writer is returned.
  ParsedArguments args;
  EXPECT_FALSE(getJSONWriter(args, 10, "https://x/abc").has_value());
  args.json = "";
  EXPECT_FALSE(getJSONWriter(args, 10, "https://x/abc").has_value());
}

TEST(GetJSONWriter, WritesTheExactBytesAndReplacesTheFile) {
  struct Case {
    std::optional<std::string> upload;
    std::optional<std::string> tunnelType;
    std::string expected;
  };
  const std::string file = "r\xc3\xa9sum\xc3\xa9 \xe6\x96\x87\xf0\x9f\x93\x84.txt";  // résumé 文📄.txt
  // Without an upload value, upload_mode is "p2p" and tunnel_type is "default". With one,
  // upload_mode is "server" and the given tunnel type appears. The size 123456789012 does not fit
  // in 32 bits and must appear exactly. The file ends without a trailing newline.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "{\n"
       "  \"file\": \"r\\u00e9sum\\u00e9 \\u6587\\ud83d\\udcc4.txt\",\n"
       "  \"file_size\": 123456789012,\n"
       "  \"upload_mode\": \"p2p\",\n"
       "  \"tunnel_type\": \"default\",\n"
       "  \"link\": \"https://relay.example/abcdefgh\",\n"
       "  \"user\": {\n"
       "    \"user\": null,\n"
       "    \"email\": null,\n"
       "    \"serial_number\": null\n"
       "  }\n"
       "}"},
      {"6 hours", "cloudflared",
       "{\n"
       "  \"file\": \"r\\u00e9sum\\u00e9 \\u6587\\ud83d\\udcc4.txt\",\n"
       "  \"file_size\": 123456789012,\n"
       "  \"upload_mode\": \"server\",\n"
       "  \"tunnel_type\": \"cloudflared\",\n"
       "  \"link\": \"https://relay.example/abcdefgh\",\n"
       "  \"user\": {\n"
       "    \"user\": null,\n"
       "    \"email\": null,\n"
       "    \"serial_number\": null\n"
       "  }\n"
       "}"},
  };
  TempDir dir;
  const auto path = dir / "share.json";
  for (const auto& c : cases) {
    // A longer file in the way must be replaced, not overwritten in place.
    std::ofstream(path) << std::string(4096, 'x');
    ParsedArguments args;
    args.file = file;
    args.json = path.string();
    args.upload = c.upload;
    // Only the returned callable writes the file. The check after it compares the whole file, so
    // leftover bytes from the longer file would show.
    auto writer = getJSONWriter(args, 123456789012ULL, "https://relay.example/abcdefgh", c.tunnelType);
    ASSERT_TRUE(writer.has_value());
    PrintCapture capture;
    (*writer)();
    EXPECT_EQ(readFile(path), c.expected);
    // A successful write prints exactly one confirmation line naming the path.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Sharing information saved to " + path.string()});
  }
}

// The parent directory does not exist. The writer returns false and does not throw, even with
// RAISE_EXCEPTION set to True. It prints one line with the system error text, logs one record and
// creates no directory.
TEST(GetJSONWriter, ReportsAFileThatCannotBeWrittenOnceAndPlainly) {
  TempDir dir;
  ParsedArguments args;
  args.file = "a.txt";
  args.json = (dir / "missing" / "share.json").string();
  auto writer = getJSONWriter(args, 1, "https://x/y");
  ASSERT_TRUE(writer.has_value());
  ScopedEnv env;
  env.set("RAISE_EXCEPTION", "True");
  PrintCapture capture;
  LogCapture logs;
  bool written = true;
  EXPECT_NO_THROW(written = (*writer)());
  EXPECT_FALSE(written);
  // The share goes on: no error block asking the user to contact support.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to write JSON file: " + args.json.value() + ": No such file or directory");
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The link in the file opens the share: only its owner may read it, also when the file
// replaces one that others could read.
TEST(GetJSONWriter, TheFileIsReadableByItsOwnerOnly) {
  TempDir dir;
  const auto path = dir / "share.json";
  // Both a new file and one replacing a 0644 file must end at mode 0600. Masking with perms::all
  // ignores setuid, setgid and sticky bits.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    std::filesystem::remove(path);
    if (existed) {
      std::ofstream(path) << "old";
      std::filesystem::permissions(path, std::filesystem::perms(0644));
    }
    ParsedArguments args;
    args.file = "a.txt";
    args.json = path.string();
    PrintCapture capture;
    // The optional is dereferenced directly because a json path is set, which yields a writer.
    EXPECT_TRUE((*getJSONWriter(args, 1, "https://x/y"))());
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_NE(readFile(path).find("\"link\": \"https://x/y\""), std::string::npos);
  }
}

// The check before a share looks and leaves no trace: an existing file keeps its bytes and a new
// path stays free, so that a run refused later for another reason has changed nothing.
TEST(JsonFileUnwritable, WritablePathsPassAndAreLeftAsTheyWere) {
  TempDir dir;
  std::ofstream(dir / "old.json") << "old";
  // /dev/null is included as a path that is writable but not a regular file. Each path must give
  // nullopt, meaning no complaint.
  for (const auto& path : {dir / "old.json", dir / "new.json", std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(jsonFileUnwritable(path.string()), std::nullopt);
  }
  // These two lines prove the check neither writes the old file nor creates the new one.
  EXPECT_EQ(readFile(dir / "old.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.json"));
}

// ---------------------------------------------------------------------------
// _unicode / utf8
// ---------------------------------------------------------------------------
const std::string NI_HAO_WORLD = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c\xef\xbc\x81";  // 你好世界！

// The second argument lists encodings to try first. The third decides whether failure throws. The
// fourth is the confidence a detected encoding needs before it is tried ahead of the fallbacks. In
// the byte-order-mark case the expected result keeps the mark in its UTF-8 form.
TEST(Unicode, DecodesBytes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> encodings;
    double threshold;
    std::string expected;
  };
  const Case cases[] = {
      {NI_HAO_WORLD, {}, 0.8, NI_HAO_WORLD},  // confident UTF-8
      {"plain ascii", {}, 0.8, "plain ascii"},
      {"", {}, 0.8, ""},
      {"\xe9t\xe9", {"ISO-8859-1"}, 0.8, "\xc3\xa9t\xc3\xa9"},  // the caller's encoding comes first
      {"caf\xc3\xa9", {}, 0.5, "caf\xc3\xa9"},                  // detected first once above the threshold
      {std::string("\xff\xfe"
                   "A\x00",
                   4),
       {},
       0.8,
       "\xef\xbb\xbf"
       "A"},  // UTF-16 with its byte-order mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_unicode(c.bytes, c.encodings, true, c.threshold), c.expected);
  }
}

// These cases need a locale whose encoding refuses stray high bytes (UTF-8 or ASCII, as usual).
bool localeRejectsHighBytes() {
  // Only the first fallback encoding, the locale's, is compared. Single-byte locale encodings
  // accept every byte, so the tests that need a failure skip under them.
  static const std::set<std::string> strict{"UTF-8", "utf-8", "utf8", "ANSI_X3.4-1968", "ASCII", "US-ASCII"};
  return strict.count(fallbackEncodings().front()) > 0;
}

TEST(Unicode, TriesFallbacksBeforeAnUnsureDetection) {
  // Big5 for 吧好: the detector guesses ISO-8859-1 with low confidence, so cp950 wins.
  const std::string big5 = "\xa7\x61\xa6\x6e";
  const auto& fallback = fallbackEncodings();
  ASSERT_FALSE(fallback.empty());
  // Whatever the locale, cp950 is always the last fallback.
  EXPECT_EQ(fallback.back(), "cp950");
  if (!localeRejectsHighBytes()) GTEST_SKIP() << "the locale's encoding " << fallback.front() << " decodes any byte";
  EXPECT_EQ(_unicode(big5), "\xe5\x90\xa7\xe5\xa5\xbd");
  // Trusted, the detector's guess is tried first.
  EXPECT_EQ(_unicode(big5, {}, true, 0.1),
            "\xc2\xa7"
            "a\xc2\xa6n");
}

TEST(Unicode, FailsWhenNothingDecodes) {
  // Too short for the detector, broken UTF-8 and a Big5 lead byte without its partner.
  const std::string bytes = "\xe9t\xe9";
  const auto& fallback = fallbackEncodings();
  if (!localeRejectsHighBytes()) GTEST_SKIP() << "the locale's encoding " << fallback.front() << " decodes any byte";
  // When the third argument is false, failure gives nullopt. By default it throws runtime_error.
  // An unknown encoding name is simply skipped and also ends in nullopt.
  EXPECT_EQ(_unicode(bytes, {}, false), std::nullopt);
  EXPECT_THROW(_unicode(bytes), std::runtime_error);
  EXPECT_EQ(_unicode(bytes, {"no-such-encoding"}, false), std::nullopt);
}

TEST(Unicode, OtherValuesBecomeText) {
  // Values other than bytes are turned into text. true becomes "True" with a capital letter.
  EXPECT_EQ(_unicode(42), "42");
  EXPECT_EQ(_unicode(-7LL), "-7");
  EXPECT_EQ(_unicode(3.5), "3.5");
  EXPECT_EQ(_unicode(true), "True");
}

TEST(Utf8, KeepsTextAndDecodesBytes) {
  // Bytes that are already valid UTF-8 come back unchanged. The overlong pair is not accepted as
  // UTF-8, so ISO-8859-1 turns each byte into two.
  EXPECT_EQ(utf8("caf\xc3\xa9"), "caf\xc3\xa9");  // already text, whatever the locale
  EXPECT_EQ(utf8("\xe9t\xe9", {"ISO-8859-1"}), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(utf8("\xc0\xaf", {"ISO-8859-1"}), "\xc3\x80\xc2\xaf");  // an overlong form is not UTF-8
}

// ---------------------------------------------------------------------------
// copy2Clipboard, with stand-in tools on a private PATH
// ---------------------------------------------------------------------------
class ClipboardTest : public ::testing::Test {
 protected:
  // copy2Clipboard stops every xclip that appears while it runs, including another test
  // process's stand-in, so these tests take turns across processes.
  ClipboardTest()
      : lock_(::open((std::filesystem::temp_directory_path() / "tvx-clipboard-tests.lock").c_str(),
                     O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    // flock waits until another process holding the lock closes its descriptor. O_CLOEXEC keeps
    // spawned tools and their daemons from inheriting the lock and holding it on. If open fails,
    // the test runs without the lock.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  ~ClipboardTest() override {
    // Closing the descriptor releases the lock. The members are destroyed only after this body
    // runs.
    if (lock_ >= 0) ::close(lock_);
  }

  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(daemons_);
    env_.set("PATH", bin_.string());
  }

  void tool(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    // The tools find their own helpers; the program sees only the stand-ins.
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body;
    // owner_all makes the script executable, which is required before it can be found on PATH.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Members are initialized in declaration order. dir_ must stay above bin_, daemons_ and
  // received_, since their initializers use it.
  int lock_;
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path daemons_ = dir_ / "daemons";
  std::filesystem::path received_ = dir_ / "received";
  ScopedEnv env_;
};

TEST_F(ClipboardTest, FirstToolFoundGetsTheText) {
  struct Case {
    std::vector<std::string> tools;
    std::string expectedTool;
  };
  const Case cases[] = {
      {{"xclip", "xsel", "wl-copy"}, "xclip -selection clipboard"},
      {{"xsel", "wl-copy"}, "xsel --clipboard --input"},
      {{"wl-copy"}, "wl-copy"},
  };
  for (const auto& c : cases) {
    // bin_ is rebuilt so that tools from the previous case do not remain.
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    for (const auto& name : c.tools)
      tool(name, "echo \"$(basename \"$0\")${*:+ $*}\" > '" + (dir_ / "args").string() + "'\ncat > '" +
                     received_.string() + "'\n");
    PrintCapture capture;
    copy2Clipboard("https://relay.example/abcdefgh");
    EXPECT_EQ(readFile(received_), "https://relay.example/abcdefgh");
    EXPECT_EQ(readFile(dir_ / "args"), c.expectedTool + "\n");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"The link has been copied to the clipboard."});
  }
}

TEST_F(ClipboardTest, ErrorsAreLoggedNotPrinted) {
  struct Case {
    const char* name;
    std::optional<std::string> xclipBody;  // absent: no tool at all
    const char* logged;
  };
  const Case cases[] = {
      {"no tool", std::nullopt, "Clipboard error: No clipboard tool found (xclip, xsel or wl-copy)"},
      {"tool fails", "cat >/dev/null\nexit 3\n", "Clipboard error: xclip failed with status 3"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    if (c.xclipBody) tool("xclip", *c.xclipBody);
    PrintCapture capture;
    LogCapture logs;
    copy2Clipboard("text");
    // A missing tool and a nonzero exit status are only logged, each as exactly one message, and
    // nothing is printed.
    EXPECT_TRUE(capture.lines().empty()) << c.name;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.logged}) << c.name;
  }
}

TEST_F(ClipboardTest, EmptyTextStartsNothing) {
  tool("xclip", "cat > '" + received_.string() + "'\n");
  PrintCapture capture;
  // For empty text no tool is started and nothing is printed.
  copy2Clipboard("");
  EXPECT_FALSE(std::filesystem::exists(received_));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ClipboardTest, ToolThatNeverExitsDoesNotBlock) {
  // Reads its input, then stays in the foreground like `xclip -loops 0` would.
  tool("xsel", "cat > '" + received_.string() + "'\nexec sleep 30\n");
  PrintCapture capture;
  const auto started = std::chrono::steady_clock::now();
  copy2Clipboard("link");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(readFile(received_), "link");
}

TEST_F(ClipboardTest, KeepsTheXclipOwnerUntilReleased) {
  // The stand-in daemon is a script named xclip, so its process carries that name.
  const auto daemon = daemons_ / "xclip";
  std::ofstream(daemon) << "#!/bin/sh\nPATH=/usr/bin:/bin\nwhile :; do sleep 1; done\n";
  std::filesystem::permissions(daemon, std::filesystem::perms::owner_all);
  const auto pidFile = dir_ / "daemon.pid";
  tool("xclip", "cat >/dev/null\n'" + daemon.string() + "' >/dev/null 2>&1 &\necho $! > '" + pidFile.string() + "'\n");
  PrintCapture capture;
  copy2Clipboard("link");
  const pid_t pid = std::stoi(readFile(pidFile));
  // It holds the selection for as long as the share runs...
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(processGone(pid)) << "the clipboard owner was stopped right after copying";
  // ...and is stopped when the program lets go of the clipboard.
  releaseClipboard();
  // eventually polls until the process is gone. On failure the daemon is killed so it does not
  // outlive the test.
  const bool gone = test::eventually([&] { return processGone(pid); });
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "the xclip left behind is still running";
}

// The clipboard owner ends before the program does, and its pid goes to a new process, even
// one with the same name: releasing the clipboard must leave that process alone.
TEST_F(ClipboardTest, LeavesAProcessThatReusedTheOwnersPidAlone) {
  // Writing a value to ns_last_pid makes the next process created in the namespace get that value
  // plus one. Opening the file fails for non-root users, and the test then skips.
  std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
  if (!lastPid) GTEST_SKIP() << "choosing the next pid needs root";
  const auto daemon = daemons_ / "xclip";
  std::ofstream(daemon) << "#!/bin/sh\nPATH=/usr/bin:/bin\nwhile :; do sleep 1; done\n";
  std::filesystem::permissions(daemon, std::filesystem::perms::owner_all);
  const auto pidFile = dir_ / "daemon.pid";
  tool("xclip", "cat >/dev/null\n'" + daemon.string() + "' >/dev/null 2>&1 &\necho $! > '" + pidFile.string() + "'\n");
  // The detached owner becomes our child once its parent is gone, so that we can reap it and
  // free its pid.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  PrintCapture capture;
  copy2Clipboard("link");
  const pid_t owner = std::stoi(readFile(pidFile));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a later start time for the successor
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  pid_t successor = -1;
  // The loop tries up to 50 forks until a child receives the old owner's pid. Each miss is killed
  // and reaped before the next try.
  for (int attempt = 0; attempt < 50 && successor != owner; ++attempt) {
    if (successor > 0) {
      ::kill(successor, SIGKILL);
      ::waitpid(successor, nullptr, 0);
    }
    // Writing owner - 1 aims the next fork at exactly the owner's pid.
    lastPid << owner - 1 << std::flush;
    successor = ::fork();
    ASSERT_GE(successor, 0);
    if (successor == 0) {
      ::execl(daemon.c_str(), "xclip", nullptr);
      ::_exit(127);
    }
  }
  if (successor != owner) {
    ::kill(successor, SIGKILL);
    ::waitpid(successor, nullptr, 0);
    releaseClipboard();
    GTEST_SKIP() << "another process took the pid first";
  }
  // Until the exec has happened the successor is still named after this test program.
  test::eventually([&] { return readFile("/proc/" + std::to_string(successor) + "/comm") == "xclip\n"; });
  releaseClipboard();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A WNOHANG result of 0 means the successor is still running, so releaseClipboard did not stop
  // it.
  EXPECT_EQ(::waitpid(successor, nullptr, WNOHANG), 0) << "the process that took the pid over was stopped";
  ::kill(successor, SIGKILL);
  ::waitpid(successor, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
TEST(DetectOSLanguage, EnglishWithoutTranslations) {
  ScopedEnv env;
  env.set("LANG", "de_DE.UTF-8");
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
  // With no translations loaded, a German LANG still falls back to "english".
  ASSERT_TRUE(LANGUAGES().empty());
  EXPECT_EQ(detectOSLanguage(), "english");
}

}  // namespace
}  // namespace tvx
