#include "addons/api/Device.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if_dl.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "core/FreeWith.h"
#include "core/Kernel.h"
#include "core/PrivateFile.h"
#include "core/Process.h"
#include "core/Storage.h"
#include "core/UniqueFd.h"
#include "core/codec/Blake2b.h"
#include "core/codec/Hex.h"
#include "core/codec/Random.h"
#include "core/codec/Uuid.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

// BLAKE2b digest size in bytes; hex encoding doubles it, so every hashed identifier is 32
// characters.
constexpr std::size_t DIGEST_BYTES = 16;
// Length of a machine-id file's content after stripping; content of any other length is skipped
// rather than hashed.
constexpr std::size_t MACHINE_ID_LENGTH = 32;
constexpr std::size_t FALLBACK_LENGTH = 16;
constexpr const char* FALLBACK_FILE = ".device_id";
// With the first octet in the top byte of the 48-bit number, bit 40 is that octet's lowest bit
// (group/multicast) and bit 41 the next one (locally administered).
constexpr std::uint64_t MULTICAST_BIT = 1ULL << 40;
constexpr std::uint64_t LOCAL_BIT = 1ULL << 41;
// A tool that hangs would hold up start-up for good; none of them takes more than a moment.
constexpr std::chrono::seconds COMMAND_LIMIT{60};

// Created once on first use; C++ makes the initialization of a function-local static thread-safe.
const LoggerPtr& logger() {
  static const LoggerPtr instance = getLogger("Device");
  return instance;
}

// A fixed ASCII whitespace set, so stripping does not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims both ends; this also removes the '\r' that getline leaves at the end of each line of
// Windows command output.
std::string strip(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Wraps Device::isAcceptable as an optional so each source can be tested and returned in one
// if-statement.
std::optional<std::string> accepted(std::string candidate) {
  if (!Device::isAcceptable(candidate)) return std::nullopt;
  return candidate;
}

// A file that exists but cannot be read counts as absent: the firmware UUID is readable by
// root only on most machines, and one unreadable source must not end the whole search.
std::optional<std::string> readRegularFile(const fs::path& path) {
  try {
    return readWholeFile(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// Splits on '\n'; a final line without a newline is still returned, and an empty text gives no
// lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) result.push_back(std::move(line));
  return result;
}

// ---------------------------------------------------------------------------------------------
// Windows: reg.exe and wmic.exe output
// ---------------------------------------------------------------------------------------------
std::string machineGuid(const std::string& regOutput) {
  // Matches reg.exe's value row "MachineGuid  REG_SZ  <value>"; the capture takes 32 to 36 hex
  // digits and dashes.
  static const std::regex pattern(R"(MachineGuid\s+REG_\w+\s+([0-9A-Fa-f\-]{32,36}))");
  std::smatch match;
  // No match, including a failed reg.exe that gave "", yields "", which accepted() turns away.
  if (!std::regex_search(regOutput, match, pattern)) return {};
  return lower(match[1].str());
}

// wmic prints a header line naming the property, then the value, padded with blank lines.
std::string wmicValue(const std::string& output, const std::string& header) {
  // Both sides are lowered, so a header printed as "SerialNumber" equals "serialnumber" and is
  // skipped; the first other non-blank line is the value.
  for (const auto& line : lines(output)) {
    const std::string value = lower(strip(line));
    if (!value.empty() && value != header) return value;
  }
  return {};
}

std::optional<std::string> windowsCandidate(const Device::Sources& sources) {
  // MachineGuid comes first; the wmic queries run only when it is missing or a placeholder.
  if (auto guid = accepted(machineGuid(
          sources.runCommand({"reg.exe", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"}))))
    return guid;
  static const std::array<std::pair<const char*, const char*>, 3> wmicQueries{
      {{"csproduct", "uuid"}, {"bios", "serialnumber"}, {"baseboard", "serialnumber"}}};
  // Tried in order: product UUID, then BIOS serial, then baseboard serial; the first acceptable
  // one wins.
  for (const auto& [alias, property] : wmicQueries)
    if (auto value = accepted(wmicValue(sources.runCommand({"wmic.exe", alias, "get", property}), property)))
      return value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// macOS: ioreg output
// ---------------------------------------------------------------------------------------------
std::string platformUuid(const std::string& ioregOutput) {
  // Takes the quoted value after "IOPlatformUUID" = in ioreg's listing; no match gives "" and
  // hence nullopt.
  static const std::regex pattern(R"|("IOPlatformUUID" = "([^"]+)")|");
  std::smatch match;
  if (!std::regex_search(ioregOutput, match, pattern)) return {};
  return lower(match[1].str());
}

std::optional<std::string> darwinCandidate(const Device::Sources& sources) {
  return accepted(platformUuid(sources.runCommand({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"})));
}

// ---------------------------------------------------------------------------------------------
// Linux: files
// ---------------------------------------------------------------------------------------------
std::optional<std::string> cpuSerial(const std::string& cpuinfo) {
  for (const auto& line : lines(cpuinfo)) {
    // Only lines beginning with "Serial"; rfind at position 0 is a prefix test.
    if (line.rfind("Serial", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value runs from the first colon to a second colon if there is one, else to the end:
    // "Serial\t: 00000000abcd1234" gives "00000000abcd1234" after stripping.
    const auto next = line.find(':', colon + 1);
    const auto length = next == std::string::npos ? std::string::npos : next - colon - 1;
    if (auto serial = accepted(lower(strip(std::string_view(line).substr(colon + 1, length))))) return serial;
  }
  return std::nullopt;
}

std::optional<std::string> linuxCandidate(const Device::Sources& sources) {
  // Relative paths so that sources.root stands in for "/"; the first file with a usable id wins.
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    if (auto content = readRegularFile(sources.root / file)) {
      std::string id = lower(strip(*content));
      // Both the 32-character length and the placeholder rule must hold, otherwise the next file
      // is tried.
      if (id.size() == MACHINE_ID_LENGTH && Device::isAcceptable(id)) return id;
    }
  }
  if (auto content = readRegularFile(sources.root / "sys/devices/virtual/dmi/id/product_uuid"))
    if (auto uuid = accepted(lower(strip(*content)))) return uuid;
  if (auto content = readRegularFile(sources.root / "proc/cpuinfo"))
    if (auto serial = cpuSerial(*content)) return serial;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hardware address
// ---------------------------------------------------------------------------------------------
// "aa:bb:cc:dd:ee:ff" as a number; nullopt for anything else (InfiniBand's 20 octets, say).
std::optional<std::uint64_t> parseHardwareAddress(std::string_view text) {
  // Six octets of two hex digits each, plus five colons, make exactly 17 characters.
  if (text.size() != 17) return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    // Separators must sit at positions 2, 5, 8, 11 and 14.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    const int high = hexDigitValue(text[3 * i]);
    const int low = hexDigitValue(text[3 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Shifts each octet in, so "00:1a:2b:3c:4d:5e" becomes 0x001a2b3c4d5e with the first octet in
    // bits 40 to 47.
    number = (number << 8) | static_cast<std::uint64_t>(high * 16 + low);
  }
  return number;
}

// Interfaces in name order, so the choice is the same on every run: the first acceptable
// address, else the first non-zero one (which the rule then turns away).
std::optional<std::uint64_t> chooseHardwareAddress(const std::map<std::string, std::uint64_t>& byInterface) {
  for (const auto& [name, address] : byInterface)
    if (Device::isAcceptableHardwareAddress(address)) return address;
  for (const auto& [name, address] : byInterface)
    if (address != 0) return address;
  return std::nullopt;
}

std::optional<std::uint64_t> sysfsHardwareAddress(const fs::path& root) {
  std::map<std::string, std::uint64_t> byInterface;
  std::error_code ec;
  // A missing or unreadable sys/class/net sets ec and ends the loop with no entries, giving
  // nullopt; no exception escapes.
  for (fs::directory_iterator it(root / "sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    const auto content = readRegularFile(it->path() / "address");
    if (!content) continue;
    // Only 6-octet addresses are kept; the map is keyed by interface name, which gives the name
    // order.
    if (const auto address = parseHardwareAddress(strip(*content)))
      byInterface.emplace(it->path().filename().string(), *address);
  }
  return chooseHardwareAddress(byInterface);
}

#if defined(__APPLE__)
std::optional<std::uint64_t> linkLayerHardwareAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list with freeifaddrs on every return path.
  const CPtr<ifaddrs, freeifaddrs> owner(list);
  std::map<std::string, std::uint64_t> byInterface;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_LINK) continue;
    const auto* link = reinterpret_cast<const sockaddr_dl*>(entry->ifa_addr);
    // Only 6-byte link addresses fit the 48-bit number; other lengths are skipped.
    if (link->sdl_alen != 6) continue;
    const auto* octets = reinterpret_cast<const unsigned char*>(LLADDR(link));
    std::uint64_t number = 0;
    for (int i = 0; i < 6; ++i) number = (number << 8) | octets[i];
    byInterface.emplace(entry->ifa_name, number);
  }
  return chooseHardwareAddress(byInterface);
}
#endif

std::optional<std::string> hardwareCandidate(const Device::Sources& sources) {
  std::optional<std::uint64_t> address;
  // An injected hardwareAddress takes precedence; without one, only Linux has a default reader.
  if (sources.hardwareAddress) {
    address = sources.hardwareAddress();
  } else if (sources.system == "Linux") {
    address = sysfsHardwareAddress(sources.root);
  }
  if (!address) {
    // What the system gives when it reports no interface: a random multicast address, which
    // the rule below turns away.
    std::uint64_t number = 0;
    for (const char byte : randomBytes(6)) number = (number << 8) | static_cast<unsigned char>(byte);
    address = number | MULTICAST_BIT;
  }
  if (!Device::isAcceptableHardwareAddress(*address)) return std::nullopt;
  std::string octets;
  // Emits the six octets most significant first, so 0x001a2b3c4d5e becomes the bytes 00 1a 2b 3c
  // 4d 5e before hex encoding to 12 digits.
  for (int shift = 40; shift >= 0; shift -= 8) octets += static_cast<char>((*address >> shift) & 0xFF);
  return hexEncode(octets);
}

// ---------------------------------------------------------------------------------------------
// The stand-in, kept between runs
// ---------------------------------------------------------------------------------------------
bool isFallbackText(std::string_view text) {
  // Exactly 16 lowercase hex digits; uppercase or any other character makes the kept file
  // unusable.
  return text.size() == FALLBACK_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> readFallback(const fs::path& file) {
  auto content = readRegularFile(file);
  if (!content) return std::nullopt;
  std::string text = strip(*content);
  // A truncated or edited file counts as absent, so the caller writes a new value.
  if (!isFallbackText(text)) return std::nullopt;
  return text;
}

std::string freshFallback() {
  std::string digits = randomUuid();
  // Dashes are removed before the prefix is taken, so all 16 characters are digits of the UUID.
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  return digits.substr(0, FALLBACK_LENGTH);
}

// Written whole to a private file first, then put in place: a concurrent run sees either no
// file or the complete one, and when two runs race the first one's value wins for both.
std::string keepFallback(const fs::path& file, const std::string& value) {
  // The process id in the name keeps concurrent runs from writing the same temporary file.
  const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
  // Unlinks the temporary on every exit, including a throw; after link or rename this only drops
  // an extra name or finds nothing.
  struct Remove {
    const fs::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeTemporary{temporary};
  {
    const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string content = value + "\n";
    // A failed open or a short write throws; fallbackId catches it and uses the value unsaved.
    if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  }
  // Unlike rename, link fails when the target exists, so a value another run already placed is not
  // overwritten here.
  if (::link(temporary.c_str(), file.c_str()) == 0) return value;
  if (auto existing = readFallback(file)) return *existing;  // another run got there first
  fs::rename(temporary, file);                               // replaces a file without a usable value
  return value;
}

std::string fallbackId(const Device::Sources& sources) {
  logger()->error("[DEVICE] No platform-specific ID found, using UUID fallback");
  const std::string fresh = freshFallback();
  // Without a fallbackFile source the value is not kept and changes on every run.
  if (!sources.fallbackFile) return fresh;
  fs::path file;
  // Any failure, from locating the storage directory to writing the file, falls back to the fresh
  // value unsaved.
  try {
    file = sources.fallbackFile();
    if (auto kept = readFallback(file)) return *kept;
    return keepFallback(file, fresh);
  } catch (const std::exception& e) {
    // file is still empty in this message when fallbackFile itself threw.
    logger()->warning("[DEVICE] Cannot keep the fallback identifier in " + file.string() + ": " + e.what());
    return fresh;
  }
}

// Started directly (no shell); standard error is dropped.
std::string runCommand(const std::vector<std::string>& argv) {
  try {
    Process::Options options;
    options.argv = argv;
    // SEPARATE keeps standard error out of the lines read below.
    options.output = Process::Output::SEPARATE;
    Process process(std::move(options));
    // One deadline covers both reading the output and waiting for exit, so a command gets 60
    // seconds in all.
    const auto deadline = Process::Clock::now() + COMMAND_LIMIT;
    std::string output;
    while (auto line = process.readLine(deadline)) output += *line + "\n";
    // Reading that stopped before the output ended means the deadline passed; the child is
    // terminated and its output discarded.
    if (!process.outputEnded()) {
      process.terminate(std::chrono::seconds(1));
      return {};
    }
    const auto status = process.wait(deadline);
    if (status != 0) {
      // An empty status means the child had not exited by the deadline, so it is terminated; any
      // non-zero exit also gives "".
      if (!status) process.terminate(std::chrono::seconds(1));
      return {};
    }
    return output;
  } catch (const std::exception&) {
    return {};
  }
}

std::string systemName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(__linux__)
  return "Linux";
#else
  return "";
#endif
}

}  // namespace

bool Device::isAcceptable(std::string_view candidate) {
  // Compared after lowering, so "NULL" and "To Be Filled By O.E.M." are both rejected.
  static const std::array<std::string_view, 4> placeholders{
      "null", "to be filled by o.e.m.", "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"};
  const std::string text = lower(std::string(candidate));
  return !text.empty() && std::find(placeholders.begin(), placeholders.end(), text) == placeholders.end();
}

bool Device::isAcceptableHardwareAddress(std::uint64_t address) {
  // A first octet of 0x02 sets bit 41 and is refused as locally administered; 0x01 sets bit 40 and
  // is refused as multicast.
  return address != 0 && (address & LOCAL_BIT) == 0 && (address & MULTICAST_BIT) == 0;
}

Device::Sources Device::platformSources() {
  Sources sources;
  sources.system = systemName();
  // The real runner; tests replace these fields to run each platform's rules on fixtures.
  sources.runCommand = runCommand;
#if defined(__APPLE__)
  sources.hardwareAddress = linkLayerHardwareAddress;
#endif
  sources.fallbackFile = [] { return StorageLocator::getInstance().ensureStorageDir() / FALLBACK_FILE; };
  return sources;
}

std::string Device::generateId() { return generateId(platformSources()); }

std::string Device::generateId(const Sources& sources) {
  std::optional<std::string> candidate;
  if (sources.system == "Windows") {
    candidate = windowsCandidate(sources);
  } else if (sources.system == "Linux") {
    candidate = linuxCandidate(sources);
  } else if (sources.system == "Darwin") {
    candidate = darwinCandidate(sources);
  } else {
    // An unknown system skips the hardware address as well.
    return fallbackId(sources);
  }
  if (!candidate) candidate = hardwareCandidate(sources);
  if (!candidate) return fallbackId(sources);
  // Hashing gives a fixed 32-hex-digit identifier whatever the source's length or format, and the
  // source value itself does not appear in it.
  return blake2bHex(*candidate, DIGEST_BYTES);
}

}  // namespace tvx
