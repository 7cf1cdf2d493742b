/*
 * Draws per-transfer progress, either as a bar row at the bottom of a terminal or as periodic log
 * lines, and reports when each recipient's transfer starts and ends. Progress tracks the absolute
 * byte count of one transfer. When it has a bar it passes the increments to a SizeFormattedBar;
 * otherwise it writes a line when forced, at each multiple of LOG_STEP, or once logInterval has
 * passed. Each bar keeps its figures in a State, which is registered with the single BarBoard
 * while the bar holds a terminal row. Lines are rendered outside the console lock, and only the
 * finished text is stored and written under it.
 */
#include "core/Progress.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/Utils.h"

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

// Redrawing costs a write to the terminal; a transfer calls update for every chunk.
constexpr auto REFRESH_INTERVAL = std::chrono::milliseconds(100);
// Weight of the newest sample in the rate estimate.
constexpr double RATE_SMOOTHING = 0.3;

// Converts to fractional seconds, so 1500 ms gives 1.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fixed-point text with `decimals` digits after the point, so (42.125, 2) gives "42.13" or "42.12"
// depending on binary rounding; gives "nan" when to_chars reports an error.
std::string fixed(double value, int decimals) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("nan");
}

// Used wherever the caller passes an empty formatter, so every bar and line always has a callable
// one.
SizeFormatter defaultFormatter() {
  return [](double size) { return formatSize(size); };
}

// Display columns of UTF-8 text (each code point one column, which holds for our block characters).
std::size_t columns(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
  // point: "█" is 3 bytes but counts 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts the text at the byte where code point number `limit` (counting from 0) begins. For limit 3
// on "ab█c" the code points start at bytes 0, 1, 2 and 5; at byte 5 `seen` is 3, so the result is
// "ab█". Text of `limit` code points or fewer is returned whole.
std::string clipColumns(const std::string& text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The post-increment compares the count before this code point, so exactly `limit` code points
    // are kept.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == limit) return text.substr(0, i);
  }
  return text;
}

// Eighths of a block, from empty to full.
constexpr const char* BLOCKS[] = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};

}  // namespace

// Whole seconds only; the fraction is dropped. 65.9 gives "01:05" and 3725 gives "1:02:05", with
// hours unpadded. Negative values, NaN and infinity give "?", which is how an unknown remaining
// time prints.
std::string formatInterval(double secondsValue) {
  if (!std::isfinite(secondsValue) || secondsValue < 0) return "?";
  const auto total = static_cast<long long>(secondsValue);
  const long long minutes = total / 60, secs = total % 60, hours = minutes / 60, mins = minutes % 60;
  char buffer[64];
  if (hours > 0)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, mins, secs);
  else
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", mins, secs);
  return buffer;
}

// ---------------------------------------------------------------------------
// SizeFormattedBar
// ---------------------------------------------------------------------------
struct SizeFormattedBar::State {
  // Width has already been clamped to at least 1 and the formatter replaced by the default when
  // empty, both in the SizeFormattedBar constructor.
  State(std::uint64_t t, std::string d, SizeFormatter f, int w, bool p)
      : total(t), description(std::move(d)), formatter(std::move(f)), width(w), showPostfix(p) {}

  std::uint64_t total;
  std::string description;
  SizeFormatter formatter;
  int width;
  bool showPostfix;

  // Running byte count, advanced by every update, whether or not a redraw happens.
  std::uint64_t n = 0;
  std::string postfix;
  bool closed = false;
  Clock::time_point start = Clock::now();
  // lastRefresh and lastRefreshN mark the previous rate sample. Each update compares against them
  // to throttle redraws and to measure the bytes and time since that sample.
  Clock::time_point lastRefresh = start;
  std::uint64_t lastRefreshN = 0;
  // Two moving averages, one of bytes per sample and one of seconds per sample; their ratio is the
  // displayed rate.
  double emaDn = 0;
  double emaDt = 0;

  // Set when the bar owns a row on the terminal. `shown` is read by other threads' prints,
  // so both are only touched under the console lock.
  bool onTerminal = false;
  std::string shown;

  // The ratio of the two averages, so a burst in one short sample moves the rate by only 30%.
  // Before any sample has been taken, it falls back to the average since start, and to 0 when no
  // time has passed.
  double rate(Clock::time_point now) const {
    if (emaDt > 0) return emaDn / emaDt;
    const double elapsed = seconds(now - start);
    return elapsed > 0 ? static_cast<double>(n) / elapsed : 0.0;
  }

  // For example, a first sample of 1000 bytes in 0.1 s gives emaDn 300 and emaDt 0.03, a rate of
  // 10000/s. A sample with no new bytes is skipped, but lastRefresh still moves, so a stall leaves
  // the rate at its last value instead of lowering it.
  void sampleRate(Clock::time_point now) {
    const double dt = seconds(now - lastRefresh);
    const auto dn = static_cast<double>(n - lastRefreshN);
    if (dt > 0 && dn > 0) {
      emaDn = RATE_SMOOTHING * dn + (1 - RATE_SMOOTHING) * emaDn;
      emaDt = RATE_SMOOTHING * dt + (1 - RATE_SMOOTHING) * emaDt;
    }
    lastRefresh = now;
    lastRefreshN = n;
  }

  // Builds one line no wider than maxColumns: the percent and bar on the left, then counts,
  // elapsed time, time remaining and rate on the right. The bar gets whatever columns the two
  // sides leave, and at least 1 column.
  std::string renderAt(Clock::time_point now, std::size_t maxColumns) const {
    const double elapsed = seconds(now - start);
    const double r = rate(now);
    const std::string rateText = r > 0 ? formatter(std::floor(r)) + "/sec" : "0/sec";
    const std::string tail = showPostfix ? postfix : std::string();
    // With an unknown total there is no percentage or bar, only the count, elapsed time and rate.
    if (total == 0) {
      return clipColumns("Progress: " + formatter(static_cast<double>(n)) + " [" + formatInterval(elapsed) + ", " +
                             rateText + "]" + tail,
                         maxColumns);
    }
    const double fraction = std::clamp(static_cast<double>(n) / static_cast<double>(total), 0.0, 1.0);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f", fraction * 100.0);
    const std::string left = std::string("Progress: ") + percent + "%|";
    // Remaining time is the bytes still missing divided by the smoothed rate; min keeps the
    // subtraction from wrapping when n has passed total.
    const std::string remaining = r > 0 ? formatInterval(static_cast<double>(total - std::min(n, total)) / r) : "?";
    const std::string right = "| " + formatter(static_cast<double>(n)) + "/" + formatter(static_cast<double>(total)) +
                              " [" + formatInterval(elapsed) + "<" + remaining + ", " + rateText + "]" + tail;
    const std::size_t fixedColumns = columns(left) + columns(right);
    const std::size_t barColumns = maxColumns > fixedColumns ? maxColumns - fixedColumns : 1;
    // The bar is drawn in eighths of a column. For example, with 44 bar columns at 40%, eighths =
    // 0.4·44·8 = 140 (truncated). That gives 17 full blocks, then BLOCKS[140 % 8 = 4] "▌", then 26
    // spaces, for 44 columns in all.
    const auto eighths = static_cast<std::size_t>(fraction * static_cast<double>(barColumns) * 8);
    const std::size_t full = std::min(eighths / 8, barColumns);
    std::string bar;
    bar.reserve(barColumns * 3);
    for (std::size_t i = 0; i < full; ++i) bar += BLOCKS[8];
    // At 100% every column is full, so no partial block or padding is added.
    if (full < barColumns) {
      bar += BLOCKS[eighths % 8];
      bar.append(barColumns - full - 1, ' ');
    }
    return clipColumns(left + bar + right, maxColumns);
  }
};

namespace {

// The rows of the active bars at the bottom of the terminal, in the order the bars began.
// The cursor rests at the start of the line below the last row.
class BarBoard : public detail::ConsoleOverlay {
 public:
  // One board for the whole process; NoDestructor keeps it usable during exit-time teardown.
  static BarBoard& instance() {
    static detail::NoDestructor<BarBoard> board;
    return board.get();
  }

  // Moves the cursor up one line per row ("\x1b[nA"), returns to column 0, and clears to the end
  // of the screen ("\x1b[J"), which removes all bar rows. This relies on the cursor resting just
  // below the last row.
  std::string erase() const override {
    if (rows_.empty()) return {};
    return "\x1b[" + std::to_string(rows_.size()) + "A\r\x1b[J";
  }

  // Rewrites every row from its stored `shown` text, leaving the cursor below the last one again.
  std::string draw() const override {
    std::string out;
    for (const auto* row : rows_) out += row->shown + "\n";
    return out;
  }

  // The following run under the console lock.
  void add(SizeFormattedBar::State* state) {
    // The first row installs the board as the console overlay, and the last removal uninstalls it.
    // The overlay is set only while bars exist.
    rows_.push_back(state);
    state->onTerminal = true;
    if (rows_.size() == 1) detail::setConsoleOverlay(this);
    detail::writeConsoleLocked(state->shown + "\n");
  }

  // Rewrites one row in place without touching the others. It moves up by the row's distance from
  // the bottom, writes the text, clears the rest of the line ("\x1b[K") and moves back down. With
  // 3 rows, the second is 2 up. A state that is not on the board is ignored.
  void redraw(const SizeFormattedBar::State* state) const {
    const auto it = std::find(rows_.begin(), rows_.end(), state);
    if (it == rows_.end()) return;
    const std::string up = std::to_string(rows_.end() - it);
    detail::writeConsoleLocked("\x1b[" + up + "A\r" + state->shown + "\x1b[K\x1b[" + up + "B\r");
  }

  // The finished bar stays on screen as an ordinary line above the bars still running.
  void remove(SizeFormattedBar::State* state) {
    // Erases all rows, prints the finished bar once as a plain line, then redraws the remaining
    // rows below it.
    std::string out = erase();
    rows_.erase(std::remove(rows_.begin(), rows_.end(), state), rows_.end());
    state->onTerminal = false;
    out += state->shown + "\n" + draw();
    if (rows_.empty()) detail::setConsoleOverlay(nullptr);
    detail::writeConsoleLocked(out);
  }

 private:
  std::vector<SizeFormattedBar::State*> rows_;
};

// Uses the configured width, but at most one column less than the terminal. For example, 100
// configured on an 80-column console gives 79. When the console width is 1 or unknown (0 or less),
// the configured width is used as given; the result is never below 1.
std::size_t terminalWidth(int configured) {
  const int cols = detail::consoleColumns();
  const int usable = cols > 1 ? std::min(configured, cols - 1) : configured;
  return static_cast<std::size_t>(std::max(usable, 1));
}

}  // namespace

SizeFormattedBar::SizeFormattedBar(std::uint64_t total, std::string description, SizeFormatter formatter, int width,
                                   bool showPostfix)
    : state_(std::make_unique<State>(total, std::move(description),
                                     formatter ? std::move(formatter) : defaultFormatter(), std::max(width, 1),
                                     showPostfix)) {
  // A bar that is not on a terminal draws nothing and never joins the board, but it still counts
  // bytes and can render().
  if (!detail::consoleIsTerminal()) return;
  // Rendered before taking the console lock: the formatter is the caller's code.
  std::string line = state_->renderAt(Clock::now(), terminalWidth(state_->width));
  std::lock_guard lock(detail::consoleMutex());
  state_->shown = std::move(line);
  BarBoard::instance().add(state_.get());
}

SizeFormattedBar::~SizeFormattedBar() {
  try {
    close();
  } catch (...) {
    // A formatter that fails while closing must not take the process down with it.
  }
}

// Counts every increment but redraws at most once per REFRESH_INTERVAL; the rate sample is taken
// at the same moment. After close, increments are ignored.
void SizeFormattedBar::update(std::uint64_t increment) {
  auto& s = *state_;
  if (s.closed) return;
  s.n += increment;
  const auto now = Clock::now();
  if (now - s.lastRefresh < REFRESH_INTERVAL) return;
  s.sampleRate(now);
  // Off a terminal the rate is still sampled, so render() stays current.
  if (!s.onTerminal) return;
  std::string line = s.renderAt(now, terminalWidth(s.width));
  std::lock_guard lock(detail::consoleMutex());
  s.shown = std::move(line);
  BarBoard::instance().redraw(&s);
}

void SizeFormattedBar::setDescription(const std::string& text) { state_->description = text; }

void SizeFormattedBar::setPostfix(const std::string& text) { state_->postfix = text; }

// Goes through flushPrint, which is expected to print above the bars by way of the overlay.
void SizeFormattedBar::write(const std::string& text) { flushPrint(text); }

// Takes one last rate sample and draws a final line. Calling it again does nothing, and the
// destructor relies on that.
void SizeFormattedBar::close() {
  auto& s = *state_;
  if (s.closed) return;
  s.closed = true;
  const auto now = Clock::now();
  s.sampleRate(now);
  if (!s.onTerminal) return;
  // The row is given back even when the last drawing fails, so the board never keeps a dead bar.
  std::string line;
  std::exception_ptr error;
  try {
    line = s.renderAt(now, terminalWidth(s.width));
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(detail::consoleMutex());
    if (!error) s.shown = std::move(line);
    BarBoard::instance().remove(&s);
  }
  // The formatter's exception reaches the caller only after the row has been released.
  if (error) std::rethrow_exception(error);
}

std::uint64_t SizeFormattedBar::total() const { return state_->total; }
std::uint64_t SizeFormattedBar::count() const { return state_->n; }

// Uses the configured width rather than the terminal's, so it gives the same result off a
// terminal.
std::string SizeFormattedBar::render() const {
  return state_->renderAt(Clock::now(), static_cast<std::size_t>(state_->width));
}

// No postfix is shown on these bars; setPostfix has no visible effect on them.
std::unique_ptr<SizeFormattedBar> createProgressBar(std::uint64_t total, const std::string& description,
                                                    SizeFormatter formatter) {
  return std::make_unique<SizeFormattedBar>(total, description, std::move(formatter), 100, false);
}

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------
Progress::Progress(std::uint64_t totalSize, SizeFormatter sizeFormatter, LoggerCallback loggerCallback,
                   double logInterval, bool useBar)
    : totalSize_(totalSize),
      sizeFormatter_(sizeFormatter ? std::move(sizeFormatter) : defaultFormatter()),
      loggerCallback_(loggerCallback ? std::move(loggerCallback)
                                     : LoggerCallback([](const std::string& line) { flushPrint(line); })),
      logInterval_(logInterval),
      useBar_(useBar),
      startTime_(Clock::now()),
      lastProgressTime_(startTime_) {
  // Without a bar, pbar_ stays empty and update writes lines instead.
  if (!useBar_) return;
  try {
    // The constructor renders a first line on a terminal, which calls the formatter. An exception
    // from it is caught here and the bar is built again with the default formatter.
    pbar_ = std::make_unique<SizeFormattedBar>(totalSize_, "Progress", sizeFormatter_, 100, true);
  } catch (const std::exception&) {
    // Same bar with the program's own size text, in case the caller's formatter is at fault.
    pbar_ = std::make_unique<SizeFormattedBar>(totalSize_, "Progress", defaultFormatter(), 100, true);
  }
}

// Ends an unfinished transfer that has a recipient as failed. endTransfer does nothing if there is
// no recipient or the transfer has already ended.
Progress::~Progress() {
  try {
    endTransfer(TransferEnd::FAILED);
  } catch (...) {
    // The caller's logger failing while the transfer unwinds must not end the program.
  }
  finishBar();
}

// `transferred` is the running total, not an increment; the bar receives the difference from the
// previous call. A smaller value than before is stored but does not move the bar back.
void Progress::update(std::uint64_t transferred, bool forceLog, const std::string& extraText) {
  const std::uint64_t previous = transferred_;
  transferred_ = transferred;
  const auto now = Clock::now();

  if (useBar_ && pbar_) {
    try {
      extraText_ = extraText;
      setBarPostfix();
      // Reaching the total closes and releases the bar; later calls skip this block. Because
      // useBar_ stays true, they write no lines either.
      if (transferred > previous) pbar_->update(transferred - previous);
      if (transferred_ >= totalSize_) finishBar();
    } catch (const std::exception& e) {
      loggerCallback_(std::string("Progress bar error: ") + e.what());
      // Any bar failure turns the bar off for good, and from here on this transfer reports in
      // lines.
      useBar_ = false;
      pbar_.reset();
    }
  }

  // A line is due when forced, when the count is an exact multiple of LOG_STEP (5 MiB, including
  // 0), or once logInterval seconds have passed since the last line. Lines are written only when
  // there is no bar.
  const bool due = forceLog || transferred_ % LOG_STEP == 0 || seconds(now - lastProgressTime_) >= logInterval_;
  if (!due || useBar_) return;

  // Speed covers only the span since the last line. For example, 10 MiB more after 2 s prints 5
  // MiB/sec.
  const double dt = seconds(now - lastProgressTime_);
  const double speed =
      dt > 0 ? (static_cast<double>(transferred_) - static_cast<double>(lastProgressBytes_)) / dt : 0.0;
  std::string line = "Progress: " + sizeFormatter_(static_cast<double>(transferred_)) + "/" +
                     sizeFormatter_(static_cast<double>(totalSize_)) + " (" + fixed(getPercentage(), 2) + "%), " +
                     sizeFormatter_(std::trunc(speed)) + "/sec";
  if (!extraText.empty()) line += ", " + extraText;
  loggerCallback_(line);
  lastProgressTime_ = now;
  lastProgressBytes_ = transferred_;
}

void Progress::setDescription(const std::string& text) {
  if (useBar_ && pbar_) pbar_->setDescription(text);
}

// Builds " k1=v1, k2=v2" in key order. The next update replaces it with the recipient postfix,
// because update calls setBarPostfix.
void Progress::setPostfix(const std::map<std::string, std::string>& values) {
  if (!useBar_ || !pbar_) return;
  std::string text;
  for (const auto& [key, value] : values) text += (text.empty() ? " " : ", ") + key + "=" + value;
  pbar_->setPostfix(text);
}

void Progress::write(const std::string& text) {
  if (useBar_ && pbar_)
    pbar_->write(text);
  else
    loggerCallback_(text);
}

double Progress::getPercentage() const {
  if (totalSize_ == 0) return 0.0;
  return static_cast<double>(transferred_) * 100.0 / static_cast<double>(totalSize_);
}

// Measured since the last logged line, like the speed in those lines, not over the whole transfer.
double Progress::getSpeed() const {
  const double dt = seconds(Clock::now() - lastProgressTime_);
  if (dt <= 0) return 0.0;
  return (static_cast<double>(transferred_) - static_cast<double>(lastProgressBytes_)) / dt;
}

double Progress::getElapsedTime() const { return seconds(Clock::now() - startTime_); }

// Uses the average speed since start. It is infinite until the first byte arrives, and
// formatInterval prints that as "?".
double Progress::getRemainingTime() const {
  const double elapsed = getElapsedTime();
  if (transferred_ == 0 || elapsed <= 0) return std::numeric_limits<double>::infinity();
  const double speed = static_cast<double>(transferred_) / elapsed;
  const double left = static_cast<double>(totalSize_) - static_cast<double>(transferred_);
  return std::max(left, 0.0) / speed;
}

std::string Progress::getFormattedSpeed() const {
  const double speed = getSpeed();
  if (!(speed > 0)) return "0/sec";
  return sizeFormatter_(std::trunc(speed)) + "/sec";
}

// Counts up from 1, across all threads.
int nextRecipientNumber() {
  static std::atomic<int> last{0};
  return ++last;
}

// A missing fileSize means the part runs to the end of the file. ended_ is reset, so each new
// recipient gets its own end. Whether recipient events appear on the bar is decided here, once.
void Progress::setRecipient(Recipient recipient, std::uint64_t from, std::optional<std::uint64_t> fileSize) {
  recipient_ = std::move(recipient);
  fileSize_ = fileSize.value_or(from + totalSize_);
  ended_ = false;
  barOnTerminal_ = useBar_ && pbar_ && detail::consoleIsTerminal();
  setBarPostfix();
  if (showsBarOnTerminal()) return;
  const auto size = [this](std::uint64_t bytes) { return sizeFormatter_(static_cast<double>(bytes)); };
  std::string event;
  // For example, from 0 with 10M of 10M gives "started, 10M"; from 5M with 5M of 10M gives
  // "started at 5M of 10M"; from 4M with 2M of 10M gives "started, 2M of 10M from 4M".
  if (from == 0 && totalSize_ == fileSize_)
    event = "started, " + size(totalSize_);
  else if (from + totalSize_ == fileSize_)
    event = "started at " + size(from) + " of " + size(fileSize_);
  else
    event = "started, " + size(totalSize_) + " of " + size(fileSize_) + " from " + size(from);
  loggerCallback_(recipientLine(event));
}

// Reports at most once per recipient. On a terminal bar, a finished transfer prints nothing. A
// failure or cancellation goes into the bar's postfix and the bar is closed with it. Once the bar
// has already been released, the event is logged as a line.
void Progress::endTransfer(TransferEnd end, const std::string& reason) {
  if (!recipient_ || ended_) return;
  ended_ = true;
  const std::string text = endText(end, reason);
  if (showsBarOnTerminal()) {
    if (end == TransferEnd::FINISHED) return;
    if (pbar_) {
      // finishBar fills the bar, so the point where the transfer broke off goes into its text.
      pbar_->setPostfix(recipientPostfix() + " · " + text);
      return finishBar();
    }
  }
  loggerCallback_(recipientLine(text));
}

std::string Progress::recipientLine(const std::string& event) const {
  if (!recipient_) return event;
  return "Recipient #" + std::to_string(recipient_->number) + " (" + recipient_->pathName() + ", " +
         recipient_->browser + "): " + event;
}

// For example, recipient #2 over relay with browser "curl 7.88" gives " relay · #2 curl 7.88".
// With extra text "P2P direct" it gives " P2P direct · #2 curl 7.88".
std::string Progress::recipientPostfix() const {
  if (!recipient_) return extraText_.empty() ? std::string() : " " + extraText_;
  // The extra text already names the path where the sender gives one ("P2P direct").
  return " " + (extraText_.empty() ? recipient_->pathName() : extraText_) + " · #" +
         std::to_string(recipient_->number) + " " + recipient_->browser;
}

void Progress::setBarPostfix() {
  if (pbar_) pbar_->setPostfix(recipientPostfix());
}

// Finished: "finished, 10M in 00:05, 2M/sec", using the average speed since start. Otherwise the
// percent is rounded down, so 99.7 gives "failed at 99%: reason".
std::string Progress::endText(TransferEnd end, const std::string& reason) const {
  const std::uint64_t sent = transferred_;
  if (end == TransferEnd::FINISHED) {
    const double elapsed = getElapsedTime();
    const double speed = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0;
    return "finished, " + sizeFormatter_(static_cast<double>(sent)) + " in " + formatInterval(elapsed) + ", " +
           (speed > 0 ? sizeFormatter_(std::trunc(speed)) + "/sec" : std::string("0/sec"));
  }
  // Whole percent, rounded down: a transfer cut off just before the end never reads 100%.
  const std::string where = " at " + fixed(std::floor(getPercentage()), 0) + "%";
  if (end == TransferEnd::CANCELLED) return "cancelled" + where;
  return "failed" + where + (reason.empty() ? std::string() : ": " + reason);
}

// Fills the bar to its total before closing it, so a bar that ends early stands full. A bar with
// total 0 is closed as it stands.
void Progress::finishBar() {
  if (!useBar_ || !pbar_) return;
  // Take the bar first so that nothing below can reach it twice.
  auto bar = std::move(pbar_);
  try {
    if (bar->total() > 0 && bar->count() < bar->total()) bar->update(bar->total() - bar->count());
    bar->close();
  } catch (const std::exception&) {
    // Closing is best effort; the transfer itself is over.
  }
}

}  // namespace tvx
