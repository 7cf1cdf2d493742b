// Small services every part of the program uses.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
std::optional<std::string> utf8(std::string_view bytes, const std::vector<std::string>& encodings = {},
                                bool raise = true);

void copy2Clipboard(const std::string& text);
std::string detectOSLanguage();

// With a port: checks that 127.0.0.1:port can be bound (throws std::system_error
// "Port {port} is already in use or not available"). Without: a free port picked by the system.
int getAvailablePort(std::optional<int> port = std::nullopt);

// Returns a writer for the --json file, or nullopt without --json.
using JSONWriter = std::function<void()>;
std::optional<JSONWriter> getJSONWriter(const ParsedArguments& args, std::uint64_t fileSize, const std::string& link,
                                        const std::optional<std::string>& tunnelType = std::nullopt);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string localTimestamp();

}  // namespace tvx
