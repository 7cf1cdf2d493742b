/*
 * Turns the page's JSON signalling bodies into plain message structs, rewrites local ICE candidate
 * lines into a short form, adds a message-size limit to the application sections of an SDP, and
 * makes fresh peer ids. The readers leave a field empty when its member is missing or has the
 * wrong type, so callers check each optional before use. The helpers in the unnamed namespace are
 * pure functions over string views that the readers and formatters share.
 */
#include "webrtc/Signalling.h"

#include "core/codec/Hex.h"
#include "core/codec/SpacedJson.h"
#include "core/codec/Uuid.h"

#include <array>
#include <limits>
#include <random>
#include <vector>

namespace tvx {

namespace {

// Splits on runs of spaces and tabs, so "a  b\t c" gives three words and leading, trailing or
// doubled separators make no empty words. The views point into text, which must outlive the
// result.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// Absent, null and empty text all count as no peer. A number such as 42 comes back as its dump
// "42", and an object as its compact JSON, so a lookup by that id simply misses.
std::optional<std::string> peerIdOf(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("peerId");
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  return it->dump();
}

// A non-object body and a non-string member both give nullopt, so {"sdp": 5} reads the same as a
// body with no sdp.
std::optional<std::string> textMember(const nlohmann::json& message, const char* name) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Strips spaces, tabs, CR and LF from both ends, and all-blank text gives an empty string. For " a
// b\r\n", first is 1 and the last kept index is 3, so the length is 3 and the result is "a b".
std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Empty text is rejected, so an empty word never passes as a number. Only ASCII 0–9 count, so
// signs and decimal points fail.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

AnswerMessage readAnswer(const nlohmann::json& body) {
  AnswerMessage answer;
  answer.peerId = peerIdOf(body);
  if (body.is_object()) {
    // clientInfo is read only when the body is an object that has the member; otherwise it keeps
    // its default value.
    if (auto it = body.find("clientInfo"); it != body.end()) answer.clientInfo = ClientInfo::fromJson(*it);
  }
  answer.type = textMember(body, "type");
  answer.sdp = textMember(body, "sdp");
  return answer;
}

CandidateMessage readCandidate(const nlohmann::json& body) {
  CandidateMessage candidate;
  candidate.peerId = peerIdOf(body);
  // Trimmed so a trailing CR or LF from the page reaches neither the candidate check nor
  // webrtcbin.
  if (auto line = textMember(body, "candidate")) candidate.candidate = trimmed(*line);
  if (body.is_object()) {
    // Only a non-negative integer that fits an unsigned is kept. A negative number, a float, a
    // string or 4294967296 leaves the field empty, and addCandidateAsync then falls back to
    // sdpMid.
    if (auto it = body.find("sdpMLineIndex"); it != body.end() && it->is_number_unsigned() &&
                                              it->get<std::uint64_t>() <= std::numeric_limits<unsigned>::max())
      candidate.sdpMLineIndex = it->get<unsigned>();
  }
  candidate.sdpMid = textMember(body, "sdpMid");
  return candidate;
}

CompletionMessage readCompletion(const nlohmann::json& body) { return {peerIdOf(body)}; }

std::string dumpSpaced(const nlohmann::ordered_json& value) { return spacedJson(value); }

std::optional<std::string> formatCandidateLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.starts_with("a=")) line.remove_prefix(2);
  constexpr std::string_view prefix = "candidate:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const auto words = splitWords(line);
  // foundation component protocol priority address port "typ" type
  if (words.size() < 8 || words[6] != "typ") return std::nullopt;
  if (!allDigits(words[1]) || !allDigits(words[3]) || !allDigits(words[5])) return std::nullopt;
  // Rebuilt with single spaces, whatever separators the input used.
  std::string out(prefix);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

std::string addMaxMessageSize(std::string_view sdp, std::uint64_t size) {
  // Split into lines, keeping the line ending that the text uses.
  const std::string eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view lineView = sdp.substr(pos, end - pos);
    // Each line is cut at LF and a trailing CR is dropped, so mixed endings come out uniform. A
    // final newline ends the loop without adding an empty line.
    if (!lineView.empty() && lineView.back() == '\r') lineView.remove_suffix(1);
    lines.emplace_back(lineView);
    pos = end + 1;
  }
  const std::string attribute = "a=max-message-size:" + std::to_string(size);
  std::string out;
  bool inApplication = false;
  bool hasSize = false;
  // Runs before each m= line and once at the end. It appends the attribute as the last line of an
  // application section that had none and leaves other sections unchanged.
  auto closeSection = [&] {
    if (inApplication && !hasSize) out += attribute + eol;
  };
  for (const auto& current : lines) {
    if (current.starts_with("m=")) {
      closeSection();
      inApplication = current.starts_with("m=application");
      hasSize = false;
    } else if (current.starts_with("a=max-message-size:")) {
      hasSize = true;
    }
    out += current + eol;
  }
  // For "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\n" with size 262144, the output
  // is those two lines followed by "a=max-message-size:262144\n".
  closeSection();
  return out;
}

std::string newPeerId() {
  // Straight from the system's random source: a guessed id would let a stranger end a transfer.
  const UuidBytes bytes = randomUuidBytes();
  // Each byte becomes two hex digits.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tvx
