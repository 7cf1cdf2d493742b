// Text forms shared by the sender side of the direct transfer and the page's endpoints. Kept free
// of GStreamer and Asio so that the parsers can be fuzzed on their own. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webrtc/ClientInfo.h"

namespace tvx {

// The page's signalling bodies, read on the connection thread into what the manager's loop needs,
// so that the document itself is neither copied nor kept. Members that are missing or of the wrong
// type are empty. peerId is empty when the body names no peer (no member, null or empty text); a
// peer id that is not text is kept in its JSON form so that the log can show it.
struct AnswerMessage {
  std::optional<std::string> peerId;
  ClientInfo clientInfo;
  std::optional<std::string> type;
  std::optional<std::string> sdp;
};

struct CandidateMessage {
  std::optional<std::string> peerId;
  std::string candidate;  // trimmed; empty when missing or not text
  std::optional<unsigned> sdpMLineIndex;
  std::optional<std::string> sdpMid;
};

struct CompletionMessage {
  std::optional<std::string> peerId;
};

AnswerMessage readAnswer(const nlohmann::json& body);
CandidateMessage readCandidate(const nlohmann::json& body);
CompletionMessage readCompletion(const nlohmann::json& body);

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
