// Text forms shared by the sender side of the direct transfer and the page's endpoints. Kept free
// of GStreamer and Asio so that the parsers can be fuzzed on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvx {

// JSON with one space after every colon and comma, members in insertion order, non-ASCII escaped:
// the form the page and older recipients' scripts were written against.
std::string dumpSpaced(const nlohmann::ordered_json& value);

// "candidate:{foundation} {component} {protocol} {priority} {ip} {port} typ {type}" from an ICE
// candidate line (with or without "a="), dropping related addresses and other extensions.
// nullopt when the line is not a candidate.
std::optional<std::string> formatCandidateLine(std::string_view line);

// Adds "a=max-message-size:{size}" to every application section that lacks one. Without it a
// browser answers with no limit of its own and the default of 64 KiB applies to our messages.
std::string addMaxMessageSize(std::string_view sdp, std::uint64_t size);

// A fresh peer id: a random UUID as 32 lower-case hexadecimal digits.
std::string newPeerId();

}  // namespace tvx
