/*
 * Tests the Progress reporter in its two modes, the SizeFormattedBar it draws with, formatInterval
 * and flushPrint. In log mode each Progress writes lines to a LogLines sink, and the tests match
 * those lines with regular expressions. Off a terminal the bar counts without drawing, so its
 * render() string is checked directly. TerminalTest points standard output at a pseudo-terminal
 * and replays the bytes through Screen to see which rows end up visible. The recipient tests
 * script several Progress objects through runSteps and compare the sink's lines with expectLines.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "core/Progress.h"
#include "core/Utils.h"
#include "support/Capture.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::LogLines;
using test::StdoutRedirect;

// 5 * MiB renders as "5M" in the expected lines.
constexpr std::uint64_t MiB = ONE_MB;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a multi-byte block
// character counts as one column.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Counts non-overlapping matches by resuming the search after each one: countOf("aaaa", "aa") is
// 2.
std::size_t countOf(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Log mode
// ---------------------------------------------------------------------------
const std::string SPEED = R"(\d+(\.\d+)?( Bytes|[KMGTPEZY])/sec)";

// With a 3600 s interval only 5 MiB multiples and the force flag produce lines. The first update
// is at 64 KiB, so no zero line appears.
TEST(ProgressLog, LinesAtEveryFiveMiBAndWhenForced) {
  LogLines out;
  {
    // The interval is far away: every line here comes from a 5 MiB multiple or the force flag.
    Progress progress(10 * MiB, {}, out.sink(), 3600.0, false);
    // 160 updates of 64 KiB each; of these counts only 5M and 10M are multiples of 5 MiB.
    for (std::uint64_t sent = 64 * ONE_KB; sent <= 10 * MiB; sent += 64 * ONE_KB) progress.update(sent);
    // A forced update repeats the 10M line even though the count did not change, and appends the
    // extra text after a comma.
    progress.update(10 * MiB, true, "P2P direct");
  }
  const std::vector<std::string> patterns{
      R"(Progress: 5M/10M \(50\.00%\), )" + SPEED,
      R"(Progress: 10M/10M \(100\.00%\), )" + SPEED,
      R"(Progress: 10M/10M \(100\.00%\), )" + SPEED + ", P2P direct",
  };
  // Asserting the count first keeps the loop below from indexing past the captured lines.
  ASSERT_EQ(out.lines().size(), patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(out.lines()[i], std::regex(patterns[i]))) << out.lines()[i];
}

TEST(ProgressLog, WhenALineIsDue) {
  struct Case {
    const char* name;
    std::uint64_t total;
    double interval;
    std::vector<std::uint64_t> updates;
    std::size_t expectedLines;
  };
  // "15 MiB" case: 5M, 10M and 15M are multiples of 5 MiB and 7M is not, so there are three lines.
  // An interval of 0 makes every update due, even off-step ones.
  const Case cases[] = {
      {"zero is a multiple of the step", 10 * MiB, 3600, {0}, 1},
      {"off-step counts within the interval", 10 * MiB, 3600, {1, 65535, 5 * MiB - 1, 5 * MiB + 1}, 0},
      {"interval passed on every update", 10 * MiB, 0, {1, 2, 3}, 3},
      {"15 MiB holds three steps", 20 * MiB, 3600, {5 * MiB, 7 * MiB, 10 * MiB, 15 * MiB}, 3},
  };
  for (const auto& c : cases) {
    LogLines out;
    // A fresh sink and Progress for each case keeps line counts from carrying over.
    Progress progress(c.total, {}, out.sink(), c.interval, false);
    for (auto sent : c.updates) progress.update(sent);
    EXPECT_EQ(out.lines().size(), c.expectedLines) << c.name;
  }
}

TEST(ProgressLog, EmptyFileShowsZeroPercent) {
  LogLines out;
  // A total of 0 must give 0.00% rather than a division by zero.
  Progress progress(0, {}, out.sink(), 2.0, false);
  progress.update(0);
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0], "Progress: 0 Bytes/0 Bytes (0.00%), 0 Bytes/sec");
  EXPECT_EQ(progress.getPercentage(), 0.0);
}

// Traced: 5 * 1048576 + 1000 = 5243880 bytes, and 5243880 / 104857600 is 5.0009%, printed as
// 5.00%.
TEST(ProgressLog, SpeedCountsOnlySinceTheLastLine) {
  // A formatter that shows the raw number makes the speed readable.
  LogLines out;
  // The formatter truncates to an integer, so sizes and the speed print as raw byte counts.
  Progress progress(
      100 * MiB, [](double v) { return std::to_string(static_cast<long long>(v)); }, out.sink(), 3600.0, false);
  progress.update(5 * MiB);  // first line: 5 MiB since construction
  std::this_thread::sleep_for(20ms);
  progress.update(5 * MiB + 1000, true);
  const auto lines = out.lines();  // the match below points into it
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Progress: 5243880/104857600 \(5\.00%\), (\d+)/sec)")))
      << lines[1];
  // Since the last line only 1000 bytes went by, over at least 20 ms: at most 50000 bytes/sec.
  const long long speed = std::stoll(m[1].str());
  // A zero speed would mean the 1000 bytes were not counted at all.
  EXPECT_GT(speed, 0);
  EXPECT_LE(speed, 50000);
}

// In log mode write() goes to the sink, and the bar-only calls leave no trace.
TEST(ProgressLog, WriteGoesToTheCallbackAndBarCallsAreHarmless) {
  LogLines out;
  Progress progress(100, {}, out.sink(), 2.0, false);
  progress.write("hello");
  progress.setDescription("ignored");
  progress.setPostfix({{"peer", "1"}});
  progress.finishBar();
  EXPECT_FALSE(progress.hasBar());
  EXPECT_EQ(out.lines(), std::vector<std::string>{"hello"});
}

// ---------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------
TEST(ProgressFigures, BeforeAndAfterTransfer) {
  // Before any update the remaining time is infinite and the speed reads "0/sec".
  LogLines out;
  Progress progress(400, {}, out.sink(), 2.0, false);
  EXPECT_TRUE(std::isinf(progress.getRemainingTime()));
  EXPECT_EQ(progress.getFormattedSpeed(), "0/sec");
  EXPECT_EQ(progress.getPercentage(), 0.0);

  // Sleeping first makes the elapsed time at least 5 ms, which the bound further down relies on.
  std::this_thread::sleep_for(5ms);
  progress.update(100);
  EXPECT_EQ(progress.getPercentage(), 25.0);
  const double remaining = progress.getRemainingTime();
  EXPECT_TRUE(std::isfinite(remaining));
  // Three quarters left at the average speed: three times the elapsed time.
  EXPECT_NEAR(remaining, 3 * progress.getElapsedTime(), 3 * progress.getElapsedTime() * 0.5);
  EXPECT_GT(progress.getElapsedTime(), 0.004);

  // Reaching the total gives exactly zero remaining time.
  progress.update(400);
  EXPECT_EQ(progress.getRemainingTime(), 0.0);
}

TEST(FormatInterval, MinutesSecondsAndHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "00:00"},        {0.99, "00:00"},     {59.9, "00:59"},
      {61, "01:01"},       {3599, "59:59"},     {3600, "1:00:00"},
      {86399, "23:59:59"}, {90061, "25:01:01"}, {std::numeric_limits<double>::infinity(), "?"},
      {-1, "?"},
  };
  // Seconds are floored (59.9 gives 00:59). From 3600 on an hours field appears and does not wrap
  // at 24: 90061 = 25 h 1 min 1 s. Infinity and negative values give "?".
  for (const auto& [value, expected] : cases) EXPECT_EQ(formatInterval(value), expected) << value;
}

// ---------------------------------------------------------------------------
// Bar mode (standard output is not a terminal here: the bar counts without drawing)
// ---------------------------------------------------------------------------
TEST(ProgressBar, LayoutAndPostfix) {
  LogLines out;
  // Standard output is not a terminal here, yet hasBar() is still true; the bar just draws
  // nothing.
  Progress progress(10 * MiB, {}, out.sink(), 2.0, true);
  ASSERT_TRUE(progress.hasBar());
  const std::string left = "Progress:   0%|";
  const std::string right = "| 0 Bytes/10M [00:00<?, 0/sec]";
  // The empty bar is padded with spaces so the whole line is exactly 100 columns.
  EXPECT_EQ(progress.bar()->render(), left + std::string(100 - left.size() - right.size(), ' ') + right);

  // In bar mode the extra text becomes the bar's postfix instead of a log line.
  progress.update(5 * MiB, true, "P2P direct");
  const std::string line = progress.bar()->render();
  EXPECT_EQ(columns(line), 100u) << line;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex(R"(Progress:  50%\|((?:█)+)((?:▌)?)( *)\| 5M/10M \[\d\d:\d\d<\d\d:\d\d, )" +
                                          SPEED + R"(\] P2P direct)")))
      << line;
  // The bar's width is whatever remains of 100 columns after the left label and the right part,
  // starting at its "|". At 50%, floor(width / 2) full blocks are expected.
  const std::size_t barColumns = 100 - columns("Progress:  50%|") - columns(line.substr(line.find("| 5M")));
  EXPECT_EQ(countOf(m[1].str(), "█"), barColumns / 2);

  // The next update without extra text clears the postfix.
  progress.update(6 * MiB);
  EXPECT_EQ(progress.bar()->render().find("P2P"), std::string::npos);
  // In bar mode there are no lines, forced or not.
  progress.update(6 * MiB, true, "x");
  // None of the updates above, forced ones included, reached the sink.
  EXPECT_TRUE(out.lines().empty());
}

TEST(ProgressBar, ClosesWhenTheCountReachesTheTotal) {
  LogLines out;
  Progress progress(3 * MiB, {}, out.sink(), 2.0, true);
  progress.update(MiB);
  EXPECT_TRUE(progress.hasBar());
  // Reaching the total closes the bar, so hasBar() turns false.
  progress.update(3 * MiB);
  EXPECT_FALSE(progress.hasBar());
  progress.update(3 * MiB, true);  // after the bar: nothing, and no lines either
  EXPECT_TRUE(out.lines().empty());
}

TEST(ProgressBar, SmoothedRateAndRemainingTime) {
  // SizeFormattedBar::update adds to the count, so two updates of MiB give 2M. Sizes round in
  // decimal units: 100 MiB (104857600 bytes) shows as 105M.
  SizeFormattedBar bar(100 * MiB, "Progress", {}, 100);
  bar.update(MiB);
  // The pause makes the smoothed rate non-zero and the remaining time finite, while elapsed stays
  // below 10 s (00:0\d).
  std::this_thread::sleep_for(120ms);
  bar.update(MiB);
  const std::string line = bar.render();
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(\| 2M/105M \[00:0\d<\d\d:\d\d, \d+[KM]/sec\]$)"))) << line;
}

TEST(ProgressBar, OtherLayouts) {
  // With a zero total there is no percentage or bar, only the count, the elapsed time and the
  // rate.
  SizeFormattedBar empty(0, "Progress", {}, 100);
  empty.update(0);
  EXPECT_EQ(empty.render(), "Progress: 0 Bytes [00:00, 0/sec]");

  auto bare = createProgressBar(ONE_KB * 4);
  bare->setPostfix(" hidden");
  bare->update(ONE_KB * 4);
  // The line must end with "]", so the postfix set on this bar does not show after the bracket.
  EXPECT_TRUE(std::regex_match(bare->render(), std::regex(R"(Progress: 100%\|(█)+\| 4K/4K \[.*\])"))) << bare->render();
  EXPECT_EQ(columns(bare->render()), 100u);
}

// ---------------------------------------------------------------------------
// Drawing on a terminal: a pseudo-terminal takes standard output, and a small screen model
// replays what was written to it.
// ---------------------------------------------------------------------------
class Screen {
 public:
  // Replays terminal output by moving a cursor over a grid of cells. "ESC [ n X" sequences move or
  // erase, '\r' and '\n' move the cursor, and every other character fills one cell. Only the
  // sequences the bars are expected to use are modelled.
  void feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t j = i + 2;
        int n = 0;
        bool hasNumber = false;
        while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) {
          n = n * 10 + (bytes[j++] - '0');
          hasNumber = true;
        }
        if (j >= bytes.size()) break;
        // A sequence without digits, such as "ESC[A", counts as 1.
        if (!hasNumber) n = 1;
        switch (bytes[j]) {
          case 'A':
            // Moving up is clamped at the top row.
            row_ = std::max(0, row_ - n);
            break;
          case 'B':
            row_ += n;
            break;
          // Erases from the cursor to the end of the current row.
          case 'K':
            line().resize(std::min<std::size_t>(line().size(), col_));
            break;
          case 'J':
            // Erasing the display also drops every row below the cursor.
            line().resize(std::min<std::size_t>(line().size(), col_));
            rows_.resize(static_cast<std::size_t>(row_) + 1);
            break;
          default:
            // Any other final letter is recorded so tests can assert that only A, B, K and J were
            // written.
            unknown_ = true;
        }
        i = j + 1;
      } else if (c == '\r') {
        col_ = 0;
        ++i;
      } else if (c == '\n') {
        // A line feed keeps the column, so only "\r\n" starts a row at column 0.
        ++row_;
        ++i;
      } else {
        std::size_t len = 1;
        while (i + len < bytes.size() && (static_cast<unsigned char>(bytes[i + len]) & 0xC0) == 0x80) ++len;
        auto& cells = line();
        // Writing past the end of a row pads the gap with spaces.
        if (cells.size() <= col_) cells.resize(col_ + 1, " ");
        cells[col_++] = bytes.substr(i, len);
        i += len;
      }
    }
  }

  // Trailing empty rows are dropped, such as the empty row the cursor waits on below the bars.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const auto& cells : rows_) {
      std::string s;
      for (const auto& cell : cells) s += cell;
      out.push_back(s);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int row() const { return row_; }
  std::size_t col() const { return col_; }
  bool sawUnknownSequence() const { return unknown_; }

 private:
  std::vector<std::string>& line() {
    // Rows are created on demand, so the cursor may move below the last written row.
    if (rows_.size() <= static_cast<std::size_t>(row_)) rows_.resize(static_cast<std::size_t>(row_) + 1);
    return rows_[static_cast<std::size_t>(row_)];
  }
  // One vector of cells per row, with one UTF-8 character in each cell.
  std::vector<std::vector<std::string>> rows_;
  int row_ = 0;
  std::size_t col_ = 0;
  bool unknown_ = false;
};

class TerminalTest : public ::testing::Test {
 protected:
  // The pseudo-terminal is 160 columns by 40 rows, and standard output is redirected to its slave
  // side for the test's lifetime. If any step fails, slave_ stays -1 and SetUp skips the test.
  TerminalTest() {
    // O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{};
    size.ws_col = 160;
    size.ws_row = 40;
    ::ioctl(slave_, TIOCSWINSZ, &size);
    // The redirect sits in an optional so it is only engaged once a slave descriptor exists.
    redirect_.emplace(slave_);
  }
  ~TerminalTest() override {
    // Standard output is restored before the descriptors it points to are closed.
    redirect_.reset();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  void SetUp() override {
    if (slave_ < 0) GTEST_SKIP() << "no pseudo-terminal available";
  }

  // Everything written so far, once the terminal has been quiet for a moment.
  std::string drain() {
    // Reads until 200 ms pass with nothing new, appends the bytes to raw_ and feeds them to the
    // screen model.
    std::string out;
    char buffer[4096];
    pollfd fd{master_, POLLIN, 0};
    // The terminal hands written bytes to its reading side a little later.
    while (::poll(&fd, 1, 200) > 0) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      // End of file or a read error ends the drain.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    raw_ += out;
    screen_.feed(out);
    return out;
  }

  // Runs with a pseudo-terminal as standard output; reports go to the real one afterwards.
  std::string dump() const {
    // Prefixes each row with "|" so failure messages show leading spaces.
    std::string out;
    for (const auto& line : screen_.text()) out += "|" + line + "\n";
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
  std::optional<StdoutRedirect> redirect_;
  Screen screen_;
  std::string raw_;
};

// Two bars hold consecutive rows while flushPrint output appears above them. When the first bar
// closes it becomes a plain row, and later prints land between it and the running bar.
TEST_F(TerminalTest, BarsKeepTheirRowsAndPrintsGoAbove) {
  std::vector<std::string> screen;
  {
    SizeFormattedBar first(10 * MiB, "Progress", {}, 100);
    SizeFormattedBar second(20 * MiB, "Progress", {}, 100);
    first.setPostfix(" P2P direct");
    drain();
    // Waiting past the 100 ms redraw throttle lets the following updates be drawn.
    std::this_thread::sleep_for(120ms);
    first.update(5 * MiB);
    // The second bar gets 5M twice: 10M of 20 MiB, shown as 10M/21M at 50%.
    second.update(5 * MiB);
    flushPrint("2026-12-14 06:00:00 a line from another thread");
    // The second wait lets the last update of the second bar be redrawn.
    std::this_thread::sleep_for(120ms);
    second.update(5 * MiB);
    drain();
    screen = screen_.text();
    ASSERT_EQ(screen.size(), 3u) << dump();
    EXPECT_EQ(screen[0], "2026-12-14 06:00:00 a line from another thread");
    EXPECT_TRUE(std::regex_match(screen[1], std::regex(R"(Progress:  50%\|.*\| 5M/10M \[.*\] P2P direct)"))) << dump();
    EXPECT_TRUE(std::regex_match(screen[2], std::regex(R"(Progress:  50%\|.*\| 10M/21M \[.*\])"))) << dump();
    // Rows 0 to 2 are taken, so the cursor rests on row 3.
    EXPECT_EQ(screen_.row(), 3);  // the cursor waits below the bars

    // A finished bar stays as an ordinary line; the running one moves below it.
    first.update(5 * MiB);
    first.close();
    flushPrint("after");
    drain();
    screen = screen_.text();
    ASSERT_EQ(screen.size(), 4u) << dump();
    EXPECT_TRUE(std::regex_match(screen[1], std::regex(R"(Progress: 100%\|(█)+\| 10M/10M \[.*\] P2P direct)")))
        << dump();
    EXPECT_EQ(screen[2], "after");
    EXPECT_TRUE(std::regex_match(screen[3], std::regex(R"(Progress:  50%\|.*\| 10M/21M \[.*\])"))) << dump();
  }
  // Destroying a SizeFormattedBar leaves the running one at 50%; LeavingTheScopeFillsTheBar shows
  // that Progress fills its bar instead.
  drain();
  screen = screen_.text();
  ASSERT_EQ(screen.size(), 4u) << dump();
  EXPECT_TRUE(std::regex_match(screen[3], std::regex(R"(Progress:  50%\|.*\| 10M/21M \[.*\])"))) << dump();
  // No row exceeds 100 columns, even on a 160-column terminal.
  for (const auto& line : screen) EXPECT_LE(columns(line), 100u);
  EXPECT_FALSE(screen_.sawUnknownSequence());

  // With no bar left, printing is plain again.
  flushPrint("plain");
  // With no bar left there are no escape sequences; the terminal turns the newline into "\r\n".
  EXPECT_EQ(drain(), "plain\r\n");
}

// A Progress destroyed mid-transfer fills its bar to 10M/10M and writes no log line.
TEST_F(TerminalTest, LeavingTheScopeFillsTheBar) {
  LogLines out;
  {
    Progress progress(10 * MiB, {}, out.sink(), 2.0, true);
    progress.update(3 * MiB);  // the transfer breaks off here
  }
  drain();
  const auto screen = screen_.text();
  ASSERT_EQ(screen.size(), 1u) << dump();
  EXPECT_TRUE(std::regex_match(screen[0], std::regex(R"(Progress: 100%\|(█)+\| 10M/10M \[.*\])"))) << dump();
  EXPECT_EQ(columns(screen[0]), 100u) << dump();
  EXPECT_TRUE(out.lines().empty());
}

// Narrowed to 60 columns, a bar asked for 100 draws 59, one less than the width. Constructing and
// destroying it is enough for one draw.
TEST_F(TerminalTest, NarrowTerminalGetsAShorterBar) {
  winsize size{};
  size.ws_col = 60;
  size.ws_row = 20;
  ::ioctl(slave_, TIOCSWINSZ, &size);
  { SizeFormattedBar bar(10 * MiB, "Progress", {}, 100); }
  drain();
  const auto screen = screen_.text();
  ASSERT_EQ(screen.size(), 1u) << dump();
  EXPECT_EQ(columns(screen[0]), 59u) << dump();
}

TEST_F(TerminalTest, RedrawsAreThrottled) {
  const auto started = std::chrono::steady_clock::now();
  SizeFormattedBar bar(1000 * MiB, "Progress", {}, 100);
  drain();
  // Each update adds 1 KiB, so the count must reach 20000 KiB even though most updates are not
  // drawn.
  for (int i = 0; i < 20000; ++i) bar.update(ONE_KB);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string written = drain();
  // One cursor-up per started 100 ms plus the first draw: 250 ms elapsed allows 3.
  const auto allowed = static_cast<std::size_t>(elapsed / 100ms) + 1;
  EXPECT_LE(countOf(written, "\x1b[1A"), allowed);
  EXPECT_EQ(bar.count(), 20000 * ONE_KB);
}

// Even when close() throws from the formatter, the bar releases its row, so a later print is
// plain.
TEST_F(TerminalTest, FailedCloseStillGivesTheRowBack) {
  bool failing = false;
  {
    SizeFormattedBar bar(
        10 * MiB, "Progress",
        [&](double size) {
          if (failing) throw std::runtime_error("formatter broke");
          return formatSize(size);
        },
        100);
    // Failing only after construction lets the first draw succeed.
    failing = true;
    EXPECT_THROW(bar.close(), std::runtime_error);
  }
  drain();
  flushPrint("plain");
  EXPECT_EQ(drain(), "plain\r\n");
}

// A formatter error during a redraw is reported once on the sink, the bar is dropped, and the
// Progress goes on in log mode. Here 2 MiB of 100 MiB gives 2.00% and 105M.
TEST_F(TerminalTest, BarErrorSwitchesToLogLines) {
  bool failing = false;
  LogLines out;
  Progress progress(
      100 * MiB,
      [&](double size) {
        if (failing) throw std::runtime_error("formatter broke");
        return formatSize(size);
      },
      out.sink(), 3600.0, true);
  // The pause gets past the redraw throttle, so the next update redraws and calls the failing
  // formatter.
  std::this_thread::sleep_for(120ms);
  failing = true;
  progress.update(MiB);
  // Reset before the forced log line so that line can format its sizes.
  failing = false;
  EXPECT_FALSE(progress.hasBar());
  progress.update(2 * MiB, true);
  ASSERT_EQ(out.lines().size(), 2u);
  EXPECT_EQ(out.lines()[0], "Progress bar error: formatter broke");
  EXPECT_TRUE(std::regex_match(out.lines()[1], std::regex(R"(Progress: 2M/105M \(2\.00%\), )" + SPEED)))
      << out.lines()[1];
  drain();
  // The broken bar gave its row back.
  flushPrint("plain");
  EXPECT_EQ(drain(), "plain\r\n");
}

// ---------------------------------------------------------------------------
// Recipients: each transfer names who it goes to; several run at once
// ---------------------------------------------------------------------------
struct Transfer {
  RecipientPath path;
  // Name shown after the path in event lines and after "#n" on the bar.
  std::string browser;
  std::uint64_t total;                                   // the bytes this transfer carries
  std::optional<std::uint64_t> fileSize = std::nullopt;  // none: the part reaches the file's end
};

// One scripted action on the transfer at index who (0-based); each kind reads only its own fields.
struct Step {
  enum Kind { START, UPDATE, END, DESTROY } kind;
  std::size_t who;
  std::uint64_t bytes = 0;  // START: where the transfer begins; UPDATE: bytes so far
  std::string extra = {};   // UPDATE: the extra text
  TransferEnd end = TransferEnd::FINISHED;
  std::string reason = {};
};

// The start byte is the offset in the file where the transfer begins, not a count already sent.
Step start(std::size_t who, std::uint64_t from = 0) { return {Step::START, who, from}; }
Step update(std::size_t who, std::uint64_t bytes, std::string extra = {}) {
  return {Step::UPDATE, who, bytes, std::move(extra)};
}
// Bytes and extra are unused for END and stay zero and empty.
Step end(std::size_t who, TransferEnd how, std::string reason = {}) {
  return {Step::END, who, 0, {}, how, std::move(reason)};
}
Step destroy(std::size_t who) { return {Step::DESTROY, who}; }

// Runs the steps on transfers numbered from 1 and gives back the lines of their shared sink
// (the ones still alive at the end are destroyed in order).
std::vector<std::string> runSteps(const std::vector<Transfer>& transfers, const std::vector<Step>& steps, bool useBar,
                                  LogLines& out) {
  // One Progress per transfer, all sharing one sink. The 3600 s interval leaves periodic lines
  // only at 5 MiB multiples.
  std::vector<std::unique_ptr<Progress>> progress;
  for (const auto& t : transfers)
    progress.push_back(std::make_unique<Progress>(t.total, SizeFormatter{}, out.sink(), 3600.0, useBar));
  for (const auto& step : steps) {
    auto& p = progress.at(step.who);
    switch (step.kind) {
      case Step::START:
        // Recipient numbers are index + 1, so the first transfer is "#1".
        p->setRecipient({static_cast<int>(step.who) + 1, transfers[step.who].path, transfers[step.who].browser},
                        step.bytes, transfers[step.who].fileSize);
        break;
      case Step::UPDATE:
        // Updates are never forced, so every line comes from a 5 MiB multiple or an event.
        p->update(step.bytes, false, step.extra);
        break;
      case Step::END:
        p->endTransfer(step.end, step.reason);
        break;
      case Step::DESTROY:
        // Destroying now lets the test check what the destructor writes at this point among the
        // other lines.
        p.reset();
        break;
    }
  }
  // The remaining transfers are destroyed in vector order, so their lines come out in that order.
  progress.clear();
  return out.lines();
}

// An expected line that ends in "*" only fixes its beginning (times and speeds vary).
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& expected, const char* name) {
  // On a count mismatch all captured lines are printed.
  ASSERT_EQ(got.size(), expected.size()) << name << ": " << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& want = expected[i];
    // A trailing "*" compares only the text before it.
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << name << " line " << i;
    else
      EXPECT_EQ(got[i], want) << name << " line " << i;
  }
}

TEST(RecipientProgress, EventLinesWhenNoBarIsDrawn) {
  struct Case {
    const char* name;
    bool useBar;  // command-line mode; standard output is no terminal here, so no bar is drawn
    std::vector<Transfer> transfers;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // Without a fileSize the file is taken to end with the transfer, so a transfer started at 5M
  // that carries 5M reports "of 10M".
  const Transfer firefox{RecipientPath::DIRECT, "Firefox 128", 10 * MiB};
  const Transfer curl{RecipientPath::RELAY, "curl 7.88", 10 * MiB};
  const Transfer chrome{RecipientPath::RELAY, "Chrome 131", 10 * MiB};
  // Resumed at 5M: it carries the other half of the file.
  const Transfer resumed{RecipientPath::RELAY, "curl 7.88", 5 * MiB};
  // Percentages are taken against the transfer's own total: 3M of the resumed 5M gives 60%, 1M of
  // 10M gives 10%, 999 of 1000 is 99.9% shown as 99%, and a part carrying 2M from 4M of a 10M file
  // is cancelled at 1M, which is 50%. In bar mode off a terminal, the 5M updates add no periodic
  // lines.
  const Case cases[] = {
      {"three recipients at once, each ending its own way",
       true,
       {firefox, resumed, chrome},
       {start(0), start(1, 5 * MiB), update(0, 5 * MiB, "P2P direct"), start(2), update(1, 3 * MiB),
        end(1, TransferEnd::CANCELLED), update(2, MiB),
        end(2, TransferEnd::FAILED, "The shared file changed while being sent"), update(0, 10 * MiB, "P2P direct"),
        end(0, TransferEnd::FINISHED)},
       {"Recipient #1 (direct, Firefox 128): started, 10M", "Recipient #2 (relay, curl 7.88): started at 5M of 10M",
        "Recipient #3 (relay, Chrome 131): started, 10M", "Recipient #2 (relay, curl 7.88): cancelled at 60%",
        "Recipient #3 (relay, Chrome 131): failed at 10%: The shared file changed while being sent",
        "Recipient #1 (direct, Firefox 128): finished, 10M in 00:00, *"}},
      {"a resumed download counts only the bytes it sent",
       true,
       {resumed},
       {start(0, 5 * MiB), update(0, 5 * MiB), end(0, TransferEnd::FINISHED)},
       {"Recipient #1 (relay, curl 7.88): started at 5M of 10M", "Recipient #1 (relay, curl 7.88): finished, 5M in *"}},
      {"a part that ends before the file does says which part, and ends at its own size",
       true,
       {{RecipientPath::RELAY, "curl 7.88", 1, 10 * MiB}, {RecipientPath::RELAY, "aria2 1.37", 2 * MiB, 10 * MiB}},
       {start(0), update(0, 1), end(0, TransferEnd::FINISHED), start(1, 4 * MiB), update(1, MiB),
        end(1, TransferEnd::CANCELLED)},
       {"Recipient #1 (relay, curl 7.88): started, 1 Bytes of 10M from 0 Bytes",
        "Recipient #1 (relay, curl 7.88): finished, 1 Bytes in *",
        "Recipient #2 (relay, aria2 1.37): started, 2M of 10M from 4M",
        "Recipient #2 (relay, aria2 1.37): cancelled at 50%"}},
      {"gone without an end is a failure; a second end is ignored",
       true,
       {firefox, curl},
       {start(0), update(0, 3 * MiB), start(1), end(1, TransferEnd::CANCELLED), end(1, TransferEnd::FINISHED),
        destroy(0)},
       {"Recipient #1 (direct, Firefox 128): started, 10M", "Recipient #2 (relay, curl 7.88): started, 10M",
        "Recipient #2 (relay, curl 7.88): cancelled at 0%", "Recipient #1 (direct, Firefox 128): failed at 30%"}},
      {"a transfer cut just before the end is not 100%",
       true,
       {{RecipientPath::RELAY, "Wget 1.21", 1000}},
       {start(0), update(0, 999), end(0, TransferEnd::CANCELLED)},
       {"Recipient #1 (relay, Wget 1.21): started, 1K", "Recipient #1 (relay, Wget 1.21): cancelled at 99%"}},
      {"an empty file",
       true,
       {{RecipientPath::RELAY, "curl 7.88", 0}},
       {start(0), update(0, 0), end(0, TransferEnd::FINISHED)},
       {"Recipient #1 (relay, curl 7.88): started, 0 Bytes",
        "Recipient #1 (relay, curl 7.88): finished, 0 Bytes in 00:00, 0/sec"}},
      {"a transfer without a recipient adds nothing", true, {curl}, {update(0, 5 * MiB), destroy(0)}, {}},
      {"the form window's periodic lines stay as they are, between the events",
       false,
       {firefox, curl},
       {start(0), start(1), update(0, 5 * MiB, "P2P direct"), update(1, 5 * MiB), end(1, TransferEnd::FINISHED),
        end(0, TransferEnd::CANCELLED)},
       {"Recipient #1 (direct, Firefox 128): started, 10M", "Recipient #2 (relay, curl 7.88): started, 10M",
        "Progress: 5M/10M (50.00%), *", "Progress: 5M/10M (50.00%), *",
        "Recipient #2 (relay, curl 7.88): finished, 5M in *", "Recipient #1 (direct, Firefox 128): cancelled at 50%"}},
  };
  // A fresh sink per case keeps one case's lines out of the next.
  for (const auto& c : cases) {
    LogLines out;
    expectLines(runSteps(c.transfers, c.steps, c.useBar, out), c.expected, c.name);
  }
}

// The bar's postfix is the extra text followed by " · #n browser". When there is no extra text,
// the path name ("relay") takes its place.
TEST(RecipientProgress, BarNamesTheRecipientAfterTheExtraText) {
  LogLines out;
  Progress direct(10 * MiB, {}, out.sink(), 2.0, true);
  direct.setRecipient({1, RecipientPath::DIRECT, "Firefox 128"});
  direct.update(MiB, false, "P2P direct");
  // The sender's "P2P direct" already names the path; a download without extra text gets it.
  EXPECT_TRUE(std::regex_search(direct.bar()->render(), std::regex(R"(/sec\] P2P direct · #1 Firefox 128$)")))
      << direct.bar()->render();
  Progress relayed(10 * MiB, {}, out.sink(), 2.0, true);
  relayed.setRecipient({2, RecipientPath::RELAY, "curl 7.88"});
  relayed.update(MiB);
  EXPECT_TRUE(std::regex_search(relayed.bar()->render(), std::regex(R"(/sec\] relay · #2 curl 7.88$)")))
      << relayed.bar()->render();
  // The recipient suffix still fits the 100-column line.
  EXPECT_EQ(columns(relayed.bar()->render()), 100u);
}

// Eight threads number their recipients through nextRecipientNumber. Every number must show up
// with exactly one "started" and one end line, so no two threads got the same one.
TEST(RecipientProgress, NumbersAreUniqueAcrossThreads) {
  LogLines out;
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    // The sink is shared by reference across all threads.
    threads.emplace_back([&out, i] {
      Progress progress(4 * MiB, {}, out.sink(), 3600.0, true);
      progress.setRecipient({nextRecipientNumber(), RecipientPath::RELAY, "curl 7.88"});
      for (std::uint64_t sent = 64 * ONE_KB; sent <= 2 * MiB; sent += 64 * ONE_KB) progress.update(sent);
      // Even threads finish and odd ones cancel, so both end words occur.
      progress.endTransfer(i % 2 == 0 ? TransferEnd::FINISHED : TransferEnd::CANCELLED);
    });
  }
  for (auto& t : threads) t.join();
  std::map<int, std::vector<std::string>> byNumber;
  const std::regex line(R"(Recipient #(\d+) \(relay, curl 7\.88\): (\w+).*)");
  for (const auto& text : out.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    byNumber[std::stoi(m[1].str())].push_back(m[2].str());
  }
  // Eight distinct numbers means none were handed out twice.
  ASSERT_EQ(byNumber.size(), static_cast<std::size_t>(THREADS));
  for (const auto& [number, events] : byNumber) {
    ASSERT_EQ(events.size(), 2u) << number;
    EXPECT_EQ(events[0], "started") << number;
    EXPECT_TRUE(events[1] == "finished" || events[1] == "cancelled") << number << " " << events[1];
  }
}

// On a terminal each recipient's bar keeps a row that ends up filled and labelled. No event lines
// reach the sink except a failure reported after its bar has closed.
TEST_F(TerminalTest, EachRecipientKeepsALineThatShowsHowItEnded) {
  LogLines out;
  {
    Progress direct(10 * MiB, {}, out.sink(), 2.0, true);
    Progress relayed(10 * MiB, {}, out.sink(), 2.0, true);
    direct.setRecipient({1, RecipientPath::DIRECT, "Firefox 128"});
    // Started at 5M, so the relayed bar counts from there; 6M of its 10M total shows 60%.
    relayed.setRecipient({2, RecipientPath::RELAY, "curl 7.88"}, 5 * MiB);
    // The pause lets the following updates be redrawn.
    std::this_thread::sleep_for(120ms);
    direct.update(5 * MiB, false, "P2P direct");
    relayed.update(6 * MiB);
    drain();
    auto screen = screen_.text();
    ASSERT_EQ(screen.size(), 2u) << dump();
    EXPECT_TRUE(
        std::regex_match(screen[0], std::regex(R"(Progress:  50%\|.*\| 5M/10M \[.*\] P2P direct · #1 Firefox 128)")))
        << dump();
    EXPECT_TRUE(std::regex_match(screen[1], std::regex(R"(Progress:  60%\|.*\| 6M/10M \[.*\] relay · #2 curl 7\.88)")))
        << dump();

    // A cancelled recipient's bar is filled (as every ended bar is) and says where it broke off.
    relayed.endTransfer(TransferEnd::CANCELLED);
    direct.update(10 * MiB, true, "P2P direct");
    direct.endTransfer(TransferEnd::FINISHED);
    drain();
    screen = screen_.text();
    ASSERT_EQ(screen.size(), 2u) << dump();
    EXPECT_TRUE(std::regex_match(
        screen[0], std::regex(R"(Progress: 100%\|(█)+\| 10M/10M \[.*\] relay · #2 curl 7\.88 · cancelled at 60%)")))
        << dump();
    EXPECT_TRUE(
        std::regex_match(screen[1], std::regex(R"(Progress: 100%\|(█)+\| 10M/10M \[.*\] P2P direct · #1 Firefox 128)")))
        << dump();
    // On a terminal the bars tell it all: no event lines.
    EXPECT_TRUE(out.lines().empty()) << ::testing::PrintToString(out.lines());

    // Failing once the bar is gone (the page never confirmed) still needs saying.
    Progress late(MiB, {}, out.sink(), 2.0, true);
    late.setRecipient({3, RecipientPath::DIRECT, "Chrome 131"});
    late.update(MiB, true, "P2P direct");
    late.endTransfer(TransferEnd::FAILED, "no confirmation");
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{"Recipient #3 (direct, Chrome 131): failed at 100%: no confirmation"});
  }
  drain();
  // Every row, finished or not, stays within 100 columns.
  for (const auto& row : screen_.text()) EXPECT_LE(columns(row), 100u) << dump();
  EXPECT_FALSE(screen_.sawUnknownSequence());
}

// Six threads, each with its own bar and no sink, must leave six rows at 100%, each with a
// distinct recipient number.
TEST_F(TerminalTest, RecipientsOnSeveralThreadsDrawTheirOwnRows) {
  constexpr int THREADS = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([i] {
      // An empty sink: nothing is logged and only the screen is checked.
      Progress progress(8 * MiB, {}, {}, 3600.0, true);
      progress.setRecipient({i + 1, i % 2 ? RecipientPath::RELAY : RecipientPath::DIRECT, "Firefox 128"});
      for (std::uint64_t sent = 256 * ONE_KB; sent <= 8 * MiB; sent += 256 * ONE_KB) {
        // Odd threads pass empty extra text, so their bars show "relay"; even ones show "P2P
        // direct".
        progress.update(sent, false, i % 2 ? "" : "P2P direct");
        std::this_thread::sleep_for(1ms);
      }
      progress.endTransfer(TransferEnd::FINISHED);
    });
  }
  for (auto& t : threads) t.join();
  drain();
  const auto screen = screen_.text();
  ASSERT_EQ(screen.size(), static_cast<std::size_t>(THREADS)) << dump();
  std::set<std::string> seen;
  const std::regex row(R"(Progress: 100%\|(█)+\| 8M/8M \[.*\] (P2P direct|relay) · (#\d) Firefox 128)");
  for (const auto& line : screen) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << dump();
    seen.insert(m[3].str());
  }
  // Six distinct numbers means no thread's bar overwrote another's row.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS)) << dump();
  EXPECT_FALSE(screen_.sawUnknownSequence());
}

}  // namespace
}  // namespace tvx
