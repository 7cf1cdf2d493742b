// The limits of every reader of text that comes from outside the program: the service's answers
// (JSON, error pages, the login form page), the credential file, the tunnel configuration and the
// secret file. Each reader takes its depth, size and time limits from here, so that a limit is
// raised or lowered in one place and the fuzz targets check the very values the program uses.
// Constants only; any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace tvx {

// --- JSON nesting ---------------------------------------------------------------------------
// The library copies, compares, writes and frees documents recursively: a document nested deeper
// than the stack allows ends the process. Every message we exchange is a few levels deep.

// The service's answers and the JSON bodies the server reads from browsers.
inline constexpr std::size_t MAX_EXTERNAL_JSON_DEPTH = 16;
// The credential file and the record sealed in it are two levels deep at most.
inline constexpr std::size_t MAX_CREDENTIAL_DEPTH = 4;
// A user's tunnel configuration may nest settings of its own.
inline constexpr std::size_t MAX_TUNNELS_CONFIG_DEPTH = 64;
// The secret file is one object of texts.
inline constexpr std::size_t MAX_SECRET_FILE_DEPTH = 4;

// --- sizes ----------------------------------------------------------------------------------

// A JSON answer of the service (a relay list, a profile, an upload plan): the longest seen is a
// few KiB.
inline constexpr std::size_t MAX_SERVICE_ANSWER_BYTES = 1024 * 1024;
// The service's form page that carries the login's CSRF token.
inline constexpr std::size_t MAX_SERVICE_PAGE_BYTES = 256 * 1024;
// The body of an answer with an error status: only its message is read, the rest is dropped.
inline constexpr std::size_t MAX_ERROR_ANSWER_BYTES = 8 * 1024;
// All header lines of one answer together.
inline constexpr std::size_t MAX_ANSWER_HEADER_BYTES = 64 * 1024;
// Files of the storage folder and the working directory. A real tunnel configuration is a few
// KiB; parsing one of a hundred megabytes held up every start for minutes, deaf to Ctrl+C.
inline constexpr std::size_t MAX_CREDENTIAL_FILE_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_TUNNELS_CONFIG_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SECRET_FILE_BYTES = 64 * 1024;

// --- time -----------------------------------------------------------------------------------

// The whole exchange of one call to the service, however busy the connection: a service that
// drips its answer a byte at a time passes every low-speed check. A call that names a wait of its
// own (for connecting, and for the longest stall) gets twice that wait for the whole exchange.
inline constexpr std::chrono::seconds SERVICE_CALL_TOTAL_LIMIT{60};
// Connecting, and the longest stall, of a call that names no wait of its own.
inline constexpr std::chrono::seconds SERVICE_CALL_STALL_LIMIT{30};

}  // namespace tvx
