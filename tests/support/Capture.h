// What a test's code printed (flushPrint) and logged, collected instead of shown. The captures
// take the program's one print sink and one log observer for their lifetime, so one of each at a
// time; their readers may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Kernel.h"

namespace tvx::test {

// The lines flushPrint was given while alive.
class PrintCapture {
 public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;  // the lines, each ended by "\n"
  int count(const std::string& line) const;
  void clear();
  // Waits (bounded) until the line has been printed.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The log records (warning level and above, unless told lower) made while alive.
class LogCapture {
 public:
  explicit LogCapture(LogLevel lowest = LogLevel::WARNING);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;  // each record's message alone
  std::vector<std::string> texts() const;     // message and exception text of each record
  // Whether a record's message or exception text holds `part`.
  bool logged(const std::string& part) const;
  bool waitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Lines handed to a log sink that a component takes as a parameter (the tunnel's, the relay's,
// progress lines). The sinks stay usable after the object is gone.
class LogLines {
 public:
  LogLines();
  std::function<void(const std::string&)> sink();
  std::function<void(LogLevel, const std::string&)> tap();  // the level is not kept
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
  std::size_t count(const std::string& fragment) const;  // lines that hold it
  bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tvx::test
