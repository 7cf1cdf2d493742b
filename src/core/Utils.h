// Small services every part of the program uses.
#pragma once

#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/Arguments.h"
#include "core/Kernel.h"

namespace tvx {

inline constexpr std::uint64_t ONE_KB = 1024ULL;
inline constexpr std::uint64_t ONE_MB = 1024ULL * ONE_KB;
inline constexpr std::uint64_t ONE_GB = 1024ULL * ONE_MB;
inline constexpr std::uint64_t ONE_TB = 1024ULL * ONE_GB;

// Writes the text and a line break to standard output and flushes. Whole lines, even when
// several threads print at once.
void flushPrint(std::string_view text = "");
// Writes a prompt without a line break, so that the answer is typed after it, and flushes. A
// print sink gets it as a line of its own.
void printPrompt(std::string_view prompt);
// Tests: capture printed lines instead of writing them (nullptr restores standard output).
void setPrintSink(std::function<void(const std::string&)> sink);

inline constexpr const char* DEFAULT_ERROR_PREFIX = "Oops, something went wrong";
// Prints the error block, logs at error level and, with RAISE_EXCEPTION=True, throws again.
void sendException(const LoggerPtr& logger, const std::exception& e, const std::optional<std::string>& action = {},
                   const std::string& errorPrefix = DEFAULT_ERROR_PREFIX);
void sendException(const LoggerPtr& logger, const std::string& message, const std::optional<std::string>& action = {},
                   const std::string& errorPrefix = DEFAULT_ERROR_PREFIX);

// "0 Bytes", "1K", "123M", "1.1G", "1.10T" (decimal prefixes, binary thresholds for decimals).
std::string formatSize(double size, std::optional<int> decimals = std::nullopt,
                       std::optional<bool> plural = std::nullopt);

// Text decoding with charset detection; falls back to the locale's encoding, then cp950.
// Throw std::runtime_error when every encoding fails and raise is true; else return nullopt.
std::optional<std::string> _unicode(std::string_view bytes, const std::vector<std::string>& encodings = {},
                                    bool raise = true, double threshold = 0.8);
// Any other value becomes its text form.
template <class T>
requires std::is_arithmetic_v<T> std::string _unicode(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string{};
  }
}
// UTF-8 input is already text and comes back unchanged; anything else is decoded first.
std::optional<std::string> utf8(std::string_view bytes, const std::vector<std::string>& encodings = {},
                                bool raise = true);
// The encodings tried after the caller's own and the detector's: the locale's, then "cp950".
const std::vector<std::string>& fallbackEncodings();

void copy2Clipboard(const std::string& text);
// Stops the xclip processes our copies left holding the selection (also run at exit).
void releaseClipboard();
std::string detectOSLanguage();

// With a port: checks that 127.0.0.1:port can be bound (throws std::system_error
// "Port {port} is already in use or not available"). Without: a free port picked by the system.
int getAvailablePort(std::optional<int> port = std::nullopt);

// Returns a writer for the --json file, or nullopt without --json. The writer never throws; it
// returns whether the file was written (readable by its owner only).
using JSONWriter = std::function<bool()>;
std::optional<JSONWriter> getJSONWriter(const ParsedArguments& args, std::uint64_t fileSize, const std::string& link,
                                        const std::optional<std::string>& tunnelType = std::nullopt);

// Why the --json file could not be written at `path`, or none: checked before a share starts, so
// that a run whose file would be missing fails at once. Changes nothing on disk; a path that does
// not exist yet is judged by its folder.
std::optional<std::string> jsonFileUnwritable(const std::string& path);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string localTimestamp();

namespace detail {
// A process-wide object that is never destroyed: connection threads may still print while
// the process exits, after function-local statics would have been torn down.
template <class T>
class NoDestructor {
 public:
  NoDestructor() { ::new (static_cast<void*>(storage_)) T(); }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Lines that stay at the bottom of the terminal (the progress bars). flushPrint writes its
// line above them, so printing never tears a bar apart.
class ConsoleOverlay {
 public:
  virtual ~ConsoleOverlay() = default;
  virtual std::string erase() const = 0;  // wipes the lines, leaving the cursor where they began
  virtual std::string draw() const = 0;   // draws them again from the cursor down
};
// Everything that goes to standard output is written under this lock.
std::mutex& consoleMutex();
// Not owned; nullptr removes it. Caller holds consoleMutex().
void setConsoleOverlay(const ConsoleOverlay* overlay);
// Caller holds consoleMutex(): one write of the bytes, then a flush.
void writeConsoleLocked(std::string_view bytes);
// Standard output is a terminal and no print sink captures it.
bool consoleIsTerminal();
// Columns of the terminal, or 0 when unknown.
int consoleColumns();
}  // namespace detail

}  // namespace tvx
