// Per-transfer progress: a terminal bar in command-line mode, periodic lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
};

}  // namespace tvx
