/*
 * Collects what the program prints and logs, and lines handed to component sinks, so tests can
 * check them from any thread. PrintCapture and LogCapture each install one callback on
 * construction and remove it on destruction, appending under their own mutex; readers copy or scan
 * under that lock. LogLines keeps its lines in a shared State that its sinks also own, so a sink
 * stays usable after the LogLines is gone. Waiting is polling through eventually for the first
 * two, and a condition variable for LogLines.
 */
#include "support/Capture.h"

#include <algorithm>
#include <condition_variable>

#include "core/Utils.h"
#include "support/Eventually.h"

namespace tvx::test {

namespace {
// Substring match, used by both LogCapture and LogLines.
bool holds(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }
// Message and exception text joined by one space, so a part may match in either, or across the
// joining space.
std::string textOf(const LogRecord& record) { return record.rawMessage + " " + record.exceptionText; }
}  // namespace

// ---------------------------------------------------------------------------
// PrintCapture
// ---------------------------------------------------------------------------
PrintCapture::PrintCapture() {
  // Capturing this requires the capture to outlive the installed sink; the destructor removes it.
  // The lock is needed because a server thread may print while the test reads.
  setPrintSink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

PrintCapture::~PrintCapture() { setPrintSink(nullptr); }

// Returns a copy so callers iterate without holding the lock.
std::vector<std::string> PrintCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Works on the copy from lines(); e.g. {"a", "b"} gives "a\nb\n".
std::string PrintCapture::text() const {
  std::string text;
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

// Whole-line equality, unlike LogCapture::logged, which matches substrings.
int PrintCapture::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

void PrintCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Polls count every 10 ms; true as soon as one equal line exists.
bool PrintCapture::waitFor(const std::string& line, std::chrono::milliseconds limit) const {
  return eventually([&] { return count(line) > 0; }, limit);
}

// ---------------------------------------------------------------------------
// LogCapture
// ---------------------------------------------------------------------------
LogCapture::LogCapture(LogLevel lowest) {
  // Only records at lowest and above reach the observer.
  setLogObserver(
      [this](const LogRecord& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
      },
      lowest);
}

LogCapture::~LogCapture() { setLogObserver(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& record : records()) out.push_back(record.rawMessage);
  return out;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const auto& record : records()) out.push_back(textOf(record));
  return out;
}

// Scans under the lock instead of copying through records().
bool LogCapture::logged(const std::string& part) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) { return holds(textOf(r), part); });
}

bool LogCapture::waitFor(const std::string& part, std::chrono::milliseconds limit) const {
  return eventually([&] { return logged(part); }, limit);
}

// ---------------------------------------------------------------------------
// LogLines
// ---------------------------------------------------------------------------
struct LogLines::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
  // Notifies after unlocking, so a woken waiter can take the mutex at once.
  void add(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    changed.notify_all();
  }
  // Callers must hold mutex; it does not lock itself.
  bool any(const std::string& fragment) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return holds(l, fragment); });
  }
};

LogLines::LogLines() : state_(std::make_shared<State>()) {}

std::function<void(const std::string&)> LogLines::sink() {
  // Captures the shared_ptr, so State lives as long as any copy of this sink.
  return [state = state_](const std::string& line) { state->add(line); };
}

std::function<void(LogLevel, const std::string&)> LogLines::tap() {
  return [state = state_](LogLevel, const std::string& line) { state->add(line); };
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogLines::contains(const std::string& fragment) const {
  std::lock_guard lock(state_->mutex);
  return state_->any(fragment);
}

std::size_t LogLines::count(const std::string& fragment) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                                [&](const std::string& l) { return holds(l, fragment); }));
}

bool LogLines::waitFor(const std::string& fragment, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the lock before any wait, so lines added before the call count; it
  // returns the predicate's value when the timeout ends.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->any(fragment); });
}

}  // namespace tvx::test
