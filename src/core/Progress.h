// Per-transfer progress: a terminal bar in command-line mode, periodic lines otherwise, and the
// recipient each transfer goes to.
// Threads: a Progress (and a SizeFormattedBar) belongs to one transfer and is used from that
// transfer's thread only (a connection thread, or the WebRTC manager's loop). Several of them, on
// as many threads, may draw at once: the rows on the terminal are kept under the console lock.
// nextRecipientNumber may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tvx {

using SizeFormatter = std::function<std::string(double)>;
using LoggerCallback = std::function<void(const std::string&)>;

// Seconds as "MM:SS", or "H:MM:SS" from one hour on; "?" when unknown (infinite).
std::string formatInterval(double seconds);

// Our terminal bar: "Progress: NNN%|█████     | 1M/10M [00:01<00:09, 1M/sec] postfix".
// Several bars on one terminal each keep a line of their own.
class SizeFormattedBar {
 public:
  SizeFormattedBar(std::uint64_t total, std::string description = "Progress", SizeFormatter formatter = {},
                   int width = 100, bool showPostfix = true);
  ~SizeFormattedBar();
  SizeFormattedBar(const SizeFormattedBar&) = delete;
  SizeFormattedBar& operator=(const SizeFormattedBar&) = delete;

  void update(std::uint64_t increment);
  void setDescription(const std::string& text);
  void setPostfix(const std::string& text);  // drawn after "]" as given
  void write(const std::string& text);       // a line above the bars
  void close();
  std::uint64_t total() const;
  std::uint64_t count() const;
  std::string render() const;  // the current line, without control characters

  struct State;  // defined with the terminal's row bookkeeping in Progress.cpp

 private:
  std::unique_ptr<State> state_;
};

std::unique_ptr<SizeFormattedBar> createProgressBar(std::uint64_t total, const std::string& description = "Progress",
                                                    SizeFormatter formatter = {});

// How the bytes reach a recipient: over the WebRTC data channel, or downloaded over HTTP (through
// the tunnel's relay).
enum class RecipientPath { DIRECT, RELAY };

// Who a transfer goes to, as the sharer is shown it: "#2 relay, curl 7.88".
struct Recipient {
  int number = 0;
  RecipientPath path = RecipientPath::RELAY;
  std::string browser = "unknown";  // short and printable (core/UserAgent.h)

  std::string pathName() const { return path == RecipientPath::DIRECT ? "direct" : "relay"; }
};

// 1, 2, 3, ... in the order transfers begin, once per process (one share per process). Any thread.
int nextRecipientNumber();

enum class TransferEnd { FINISHED, FAILED, CANCELLED };

class Progress {
 public:
  static constexpr std::uint64_t LOG_STEP = 5ULL * 1024 * 1024;

  explicit Progress(std::uint64_t totalSize, SizeFormatter sizeFormatter = {}, LoggerCallback loggerCallback = {},
                    double logInterval = 2.0, bool useBar = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::uint64_t transferred, bool forceLog = false, const std::string& extraText = "");
  void setDescription(const std::string& text);
  void setPostfix(const std::map<std::string, std::string>& values);
  void write(const std::string& text);
  double getPercentage() const;
  double getSpeed() const;
  double getElapsedTime() const;
  double getRemainingTime() const;
  std::string getFormattedSpeed() const;
  void finishBar();

  // Names the recipient of this transfer. A transfer of part of the file (a resumed download, one
  // segment of several) counts only its own bytes, totalSize() of them, which begin at byte `from`
  // of a file of `fileSize` bytes (none: the part reaches the file's end). On a terminal its bar
  // then ends in " {path} · #{n} {browser}" after the extra text of the update; otherwise one line
  // says that the transfer started, and which part of the file it carries.
  void setRecipient(Recipient recipient, std::uint64_t from = 0, std::optional<std::uint64_t> fileSize = std::nullopt);
  // Once per transfer with a recipient, after its last update: one line for how it ended (on a
  // terminal only for a failure, which the bar shows instead while it is still there; finishing
  // needs no line since the bar stands full). A transfer destroyed without an end counts as failed.
  void endTransfer(TransferEnd end, const std::string& reason = "");

  // The lines of a recipient's events: "Recipient #2 (relay, curl 7.88): started at 5M of 10M".
  std::string recipientLine(const std::string& event) const;

  std::uint64_t totalSize() const { return totalSize_; }
  std::uint64_t transferred() const { return transferred_; }
  bool hasBar() const { return static_cast<bool>(pbar_); }
  const SizeFormattedBar* bar() const { return pbar_.get(); }

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t totalSize_;
  SizeFormatter sizeFormatter_;
  LoggerCallback loggerCallback_;
  double logInterval_;
  bool useBar_;
  std::uint64_t transferred_ = 0;
  Clock::time_point startTime_;
  Clock::time_point lastProgressTime_;
  std::uint64_t lastProgressBytes_ = 0;
  std::unique_ptr<SizeFormattedBar> pbar_;
  std::string extraText_;
  std::optional<Recipient> recipient_;
  std::uint64_t fileSize_ = 0;
  bool ended_ = false;
  bool barOnTerminal_ = false;  // recipient events show on the bar rather than as lines

  bool showsBarOnTerminal() const { return barOnTerminal_ && useBar_; }
  std::string recipientPostfix() const;
  void setBarPostfix();
  std::string endText(TransferEnd end, const std::string& reason) const;
};

}  // namespace tvx
