// How the upload strategies read the service's answers and the texts they print from them. The
// service's JSON may have any shape: every reader here checks the kind of each member and gives
// nullopt (or the caller's default) for what it cannot use, never an exception, so that a wrong
// answer becomes a failed upload rather than an error escaping a worker thread. Free of sockets
// and threads so that the fuzz target links it alone. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// printable(): the texts printed from the answers are cleaned by the program-wide cleaner.
#include "core/codec/Utf8.h"

namespace tvx::upload {

inline constexpr std::uint64_t MiB = 1024ULL * 1024ULL;
inline constexpr std::uint64_t GiB = 1024ULL * MiB;
inline constexpr std::uint64_t MIN_CHUNK_SIZE = 1 * MiB;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 256 * MiB;

// An answer object whose "success" is the boolean true.
bool succeeded(const nlohmann::json& answer);
// A member that is a string; nullopt for a missing member, another kind, or a non-object answer.
std::optional<std::string> textMember(const nlohmann::json& answer, std::string_view name);
// "message" when it is a string, cleaned for the terminal (printable), else `fallback`.
std::string messageOf(const nlohmann::json& answer, std::string_view fallback);
// "link" when it is a plain http or https URL with a host: printable ASCII without spaces. A link
// that could carry escape sequences or further words to the terminal and the clipboard is nullopt.
std::optional<std::string> uploadLink(const nlohmann::json& answer);
// A whole number >= 0 from a JSON number (integral value) or a text of decimal digits.
std::optional<std::uint64_t> countMember(const nlohmann::json& answer, std::string_view name);
// The failure object of this subsystem: {"success": false, "message": message}.
nlohmann::json failure(const std::string& message);

// Whether a value can travel in an HTTP header: no CR, LF or NUL (one would end the header
// and let the service's text write further headers or a body into the request).
bool headerSafe(std::string_view value);

// What the announcement says about the upload as the service recorded it.
struct UploadIdentity {
  std::string uid;
  std::string retentionPeriod;
  std::string fileName;
  std::uint64_t fileSize = 0;
};
// All four present and non-empty (non-zero), else nullopt.
std::optional<UploadIdentity> readUploadIdentity(const nlohmann::json& announcement);

// The push plan taken from a successful announcement.
struct PushPlan {
  std::optional<std::string> commitUrl;
  std::string method = "POST";
  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 1;
  std::vector<std::string> endpoints;  // entry k: the URL of chunk k + 1
};
// Bytes per chunk for a file of this size, by the size table, clamped, and at most the file.
std::uint64_t calculateOptimalChunkSize(std::uint64_t fileSize);
// The plan for a file of this size; a failed answer gives the computed size and placeholder URLs.
PushPlan readPushPlan(const nlohmann::json& announcement, std::uint64_t fileSize);

// Chunks in flight that fit in half of the available memory, 2 .. 8; 4 when unknown.
int concurrencyForMemory(std::optional<double> availableGiB, std::uint64_t chunkSize);
// MemAvailable of a /proc/meminfo text in GiB, or nullopt.
std::optional<double> availableGiBFromMeminfo(std::string_view meminfo);

// The "until" query parameter of a service link as "YYYY-MM-DD HH:MM", when it is there and has
// the form YYYY_MM_DD-HH_MM.
std::optional<std::string> storedUntil(std::string_view link);
// The link without its query (and fragment), followed by "/settings".
std::string settingsLink(std::string_view link);

}  // namespace tvx::upload
