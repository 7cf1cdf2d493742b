/*
 * The readers behind the upload strategies: each takes a JSON answer or a link text, checks the
 * kind of every member before converting it, and returns nullopt or a default instead of throwing.
 * Chunk sizing starts from a size table, and readPushPlan lets a successful announcement override
 * the size and supply the chunk URLs. The memory helpers read MemAvailable and turn it into 2 to 8
 * chunks in flight, and the link helpers split the query by hand.
 */
#include "addons/upload/UploadAnswers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "core/codec/Utf8.h"

namespace tvx::upload {

bool succeeded(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> textMember(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string messageOf(const nlohmann::json& answer, std::string_view fallback) {
  const auto message = textMember(answer, "message");
  return message ? printable(*message) : std::string(fallback);
}

std::optional<std::string> uploadLink(const nlohmann::json& answer) {
  auto link = textMember(answer, "link");
  if (!link) return std::nullopt;
  const std::string_view text(*link);
  // The scheme length: 8 for https, 7 for http, and 0 for anything else, which rejects the link
  // below.
  const auto scheme = text.starts_with("https://") ? 8 : text.starts_with("http://") ? 7 : 0;
  const auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  const auto host = text.substr(scheme, text.find_first_of("/?#", scheme) - scheme);
  // The bounds leave out space (0x20), DEL (0x7F) and every control or non-ASCII byte, anywhere in
  // the link.
  if (scheme == 0 || host.empty() || !std::all_of(text.begin(), text.end(), plain)) return std::nullopt;
  return link;
}

std::optional<std::uint64_t> countMember(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(name);
  if (it == answer.end()) return std::nullopt;
  // Unsigned is tested first because a non-negative integer also passes is_number_integer, and
  // this keeps the full uint64 range.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // 1.8e19 lies below 2^64, so the cast cannot overflow. Fractions are refused: 3.0 gives 3, and
    // 3.5 gives nullopt.
    if (!std::isfinite(value) || value < 0 || value >= 1.8e19 || std::floor(value) != value) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or spaces and reports overflow through ec, and "12a" stops at 'a',
    // so its end check fails.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

nlohmann::json failure(const std::string& message) { return {{"success", false}, {"message", message}}; }

// The explicit length 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the NUL.
bool headerSafe(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos; }

std::optional<UploadIdentity> readUploadIdentity(const nlohmann::json& announcement) {
  UploadIdentity identity;
  auto uid = textMember(announcement, "uid");
  auto retention = textMember(announcement, "retentionPeriod");
  auto name = textMember(announcement, "fileName");
  const auto size = countMember(announcement, "fileSize");
  if (!uid || uid->empty() || !retention || retention->empty() || !name || name->empty() || !size || *size == 0) {
    return std::nullopt;
  }
  return UploadIdentity{std::move(*uid), std::move(*retention), std::move(*name), *size};
}

std::uint64_t calculateOptimalChunkSize(std::uint64_t fileSize) {
  struct Row {
    std::uint64_t atMost;
    std::uint64_t chunk;
  };
  static constexpr Row TABLE[] = {{100 * MiB, 4 * MiB},  {500 * MiB, 4 * MiB}, {2 * GiB, 8 * MiB},
                                  {8 * GiB, 16 * MiB},   {32 * GiB, 32 * MiB}, {128 * GiB, 64 * MiB},
                                  {512 * GiB, 128 * MiB}};
  // A file above 512 GiB matches no row and keeps 256 MiB; a 1 GiB file takes the 8 MiB row.
  std::uint64_t chunk = 256 * MiB;
  for (const auto& row : TABLE) {
    if (fileSize <= row.atMost) {
      chunk = row.chunk;
      break;
    }
  }
  chunk = std::clamp(chunk, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
  // A 3 MiB file gets the 4 MiB row, then shrinks to 3 MiB. An empty file keeps 4 MiB.
  if (fileSize > 0 && fileSize < chunk) chunk = fileSize;
  return chunk;
}

PushPlan readPushPlan(const nlohmann::json& announcement, std::uint64_t fileSize) {
  PushPlan plan;
  plan.chunkSize = calculateOptimalChunkSize(fileSize);
  const bool ok = succeeded(announcement);
  if (ok) {
    plan.commitUrl = textMember(announcement, "commit");
    plan.method = textMember(announcement, "method").value_or("POST");
    // The service's size wins only when it is positive, and it is still clamped to 1 to 256 MiB.
    if (const auto size = countMember(announcement, "chunkSize"); size && *size > 0) {
      plan.chunkSize = std::clamp(*size, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
    }
  }
  // Ceiling division: a 10 MiB file in 4 MiB chunks makes 3 chunks, and an empty file still counts
  // one.
  plan.totalChunks = fileSize == 0 ? 1 : (fileSize + plan.chunkSize - 1) / plan.chunkSize;
  if (ok) {
    if (const auto it = announcement.find("endpoints"); it != announcement.end() && it->is_array()) {
      // An entry that is no text cannot be requested; "" makes that chunk's attempts fail.
      for (const auto& entry : *it) plan.endpoints.push_back(entry.is_string() ? entry.get<std::string>() : "");
      // The length of the endpoints array is taken as given and not compared with totalChunks.
      return plan;
    }
    if (const auto endpoint = textMember(announcement, "endpoint")) {
      plan.endpoints.assign(plan.totalChunks, *endpoint);
      return plan;
    }
  }
  // When the answer failed or names no endpoint, every chunk gets the placeholder "upload".
  plan.endpoints.assign(plan.totalChunks, "upload");
  return plan;
}

int concurrencyForMemory(std::optional<double> availableGiB, std::uint64_t chunkSize) {
  constexpr int MIN_CONCURRENCY = 2;
  constexpr int MAX_CONCURRENCY = 8;
  constexpr int FALLBACK_CONCURRENCY = 4;
  if (!availableGiB || !std::isfinite(*availableGiB) || *availableGiB < 0) return FALLBACK_CONCURRENCY;
  const double safe = *availableGiB * 0.5;
  const double chunkGiB = static_cast<double>(chunkSize) / static_cast<double>(GiB);
  // Example: 1 GiB available with 256 MiB chunks gives 0.5 / 0.25 = 2, and 4 GiB gives 8.
  const double limit = chunkGiB == 0 ? MAX_CONCURRENCY : std::floor(safe / chunkGiB);
  return static_cast<int>(std::clamp(limit, double{MIN_CONCURRENCY}, double{MAX_CONCURRENCY}));
}

std::optional<double> availableGiBFromMeminfo(std::string_view meminfo) {
  // At most 18 digits keep the kB value far inside double range. The kB count times 1024 gives
  // bytes.
  static const std::regex LINE(R"((?:^|\n)MemAvailable:[ \t]*([0-9]{1,18})[ \t]*kB)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(meminfo.begin(), meminfo.end(), match, LINE)) return std::nullopt;
  return std::stod(match[1].str()) * 1024.0 / static_cast<double>(GiB);
}

namespace {
std::string_view queryOf(std::string_view link) {
  // The fragment is cut first so that a '?' inside it is not taken for the query.
  link = link.substr(0, link.find('#'));
  const auto mark = link.find('?');
  return mark == link.npos ? std::string_view{} : link.substr(mark + 1);
}
}  // namespace

std::optional<std::string> storedUntil(std::string_view link) {
  std::string_view query = queryOf(link);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view{} : query.substr(amp + 1);
    // The first until pair decides: a badly formed value gives nullopt without looking at later
    // pairs.
    if (pair.substr(0, 6) != "until=") continue;
    static const std::regex FORM("([0-9]{4})_([0-9]{2})_([0-9]{2})-([0-9]{2})_([0-9]{2})");
    std::match_results<std::string_view::const_iterator> m;
    const auto value = pair.substr(6);
    if (!std::regex_match(value.begin(), value.end(), m, FORM)) return std::nullopt;
    return m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() + ":" + m[5].str();
  }
  return std::nullopt;
}

std::string settingsLink(std::string_view link) {
  // The smaller of the two positions ends the base. When neither mark is present, both finds are
  // npos and the whole link is kept.
  return std::string(link.substr(0, std::min(link.find('?'), link.find('#')))) + "/settings";
}

}  // namespace tvx::upload
