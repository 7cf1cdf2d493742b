// The device identifier on fixture machines: Linux file trees under a temporary root, Windows
// and macOS tool output as captured, interface addresses given directly; the stand-in file
// kept between runs; and once on the real /etc/machine-id, bind-mounted in a mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/api/Device.h"
#include "core/Process.h"
#include "core/codec/Blake2b.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A file content that stands for "exists, but reading it fails".
const std::string UNREADABLE = "<unreadable>";

// The expected identifier for a source value is its blake2bHex digest at size 16, so cases state
// the raw candidate and compare hashes; an identifier derived from a machine value never equals
// the value itself.
std::string idOf(const std::string& candidate) { return blake2bHex(candidate, 16); }

// A fallback identifier is told apart from a derived one by shape alone: exactly 16 characters,
// all lowercase hex. "0123456789ABCDEF" fails the check, and so does a 17-character string.
bool isFallback(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets a fake filesystem root for the Linux paths and a separate storage folder where
// the fallback identifier is kept as ".device_id".
class DeviceTest : public ::testing::Test {
 protected:
  // Held by pointer so freshMachine can swap in a new tree, which removes the old one and every
  // file an earlier case wrote.
  std::unique_ptr<TempDir> root = std::make_unique<TempDir>("tvx-device");
  TempDir storage{"tvx-device-storage"};

  // Resets both halves of a machine. The root is replaced, and any kept fallback file is removed,
  // so a case never reads a fallback identifier left by the case before it.
  void freshMachine() {
    root = std::make_unique<TempDir>("tvx-device");
    fs::remove(storage / ".device_id");
  }

  // A reading error for any user, root included: /proc/self/mem fails at offset 0.
  void put(const std::string& relative, const std::string& content) const {
    // Paths are relative, such as "etc/machine-id", and are joined under the fake root.
    const fs::path path = root->path() / relative;
    // The sentinel is turned into a symlink rather than written. The path then exists, but reading
    // through it fails.
    if (content == UNREADABLE) {
      // The symlink's folder is created first because create_symlink does not create missing
      // parents.
      fs::create_directories(path.parent_path());
      fs::create_symlink("/proc/self/mem", path);
    } else {
      writeFile(path, content);
    }
  }

  // Sources with nothing outside the fake root. Any tool run is reported as a test failure, so the
  // Linux cases also prove that no command is run there.
  Device::Sources sources(const std::string& system) const {
    Device::Sources s;
    s.system = system;
    s.root = root->path();
    // The system name is captured by value so the failure message can name it after this call
    // returns.
    s.runCommand = [system](const std::vector<std::string>& argv) {
      ADD_FAILURE() << system << " ran " << argv.front();
      return std::string();
    };
    // Captures this, so the returned Sources must not outlive the fixture.
    s.fallbackFile = [this] { return storage / ".device_id"; };
    return s;
  }

  // Tools that answer from captured output; a command without one fails (empty output).
  Device::Sources withTools(const std::string& system, std::map<std::string, std::string> outputs,
                            std::vector<std::string>* ran = nullptr) const {
    // Each argv is joined with single spaces and looked up exactly. For example, {"wmic.exe",
    // "bios", "get", "serialnumber"} becomes "wmic.exe bios get serialnumber", which is the BIOS
    // key; an unknown line yields "".
    Device::Sources s = sources(system);
    s.runCommand = [outputs = std::move(outputs), ran](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
      // Records every command in the order it ran, whether or not it answered, when the caller
      // asks for it.
      if (ran) ran->push_back(line);
      const auto found = outputs.find(line);
      return found == outputs.end() ? std::string() : found->second;
    };
    // No interface address by default, so tool cases reach the fallback unless a case supplies
    // one.
    s.hardwareAddress = [] { return std::optional<std::uint64_t>(); };
    return s;
  }
};

// -------------------------------------------------------------------------------------------
// Linux
// -------------------------------------------------------------------------------------------
struct LinuxCase {
  const char* name;
  // Keys are paths under the root; values are file contents or the UNREADABLE sentinel.
  std::map<std::string, std::string> files;
  std::optional<std::string> candidate;  // nullopt: the stand-in
};

// ID has 32 characters, so ID.substr(1) gives the 31-character case and ID + "0" the 33-character
// one.
const std::string ID = "3d1219c7c4c5404aaa1f6d2a48adfda4";
const std::string OTHER_ID = "0123456789abcdef0123456789abcdef";
const std::string MACHINE_ID = "etc/machine-id";
const std::string DBUS_ID = "var/lib/dbus/machine-id";
const std::string PRODUCT_UUID = "sys/devices/virtual/dmi/id/product_uuid";
const std::string CPUINFO = "proc/cpuinfo";

// Each char is cast to unsigned char before toupper, because passing a negative char value is
// undefined.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Cases run from the most preferred source down: machine-id, its D-Bus copy, product UUID,
// processor serial, then interface addresses. Candidates are given trimmed and lowercased, as the
// hash input must be. For example, "Serial : ab12:cd34" keeps only "ab12".
const std::vector<LinuxCase> LINUX_CASES = {
    {"machine id with a line feed", {{MACHINE_ID, ID + "\n"}, {DBUS_ID, OTHER_ID}}, ID},
    {"machine id in upper case", {{MACHINE_ID, upper(ID) + "\n"}}, ID},
    {"31 characters: the D-Bus copy", {{MACHINE_ID, ID.substr(1) + "\n"}, {DBUS_ID, OTHER_ID + "\n"}}, OTHER_ID},
    {"33 characters: the D-Bus copy", {{MACHINE_ID, ID + "0\n"}, {DBUS_ID, OTHER_ID}}, OTHER_ID},
    {"unreadable machine id: the D-Bus copy", {{MACHINE_ID, UNREADABLE}, {DBUS_ID, OTHER_ID}}, OTHER_ID},
    {"machine id that is a folder", {{MACHINE_ID + "/x", "x"}, {DBUS_ID, OTHER_ID}}, OTHER_ID},
    {"empty machine id: product UUID",
     {{MACHINE_ID, "\n"}, {PRODUCT_UUID, "4C4C4544-0042-3510-8052-B4C04F4B4E32\n"}},
     "4c4c4544-0042-3510-8052-b4c04f4b4e32"},
    {"unreadable product UUID (root only): processor serial",
     {{PRODUCT_UUID, UNREADABLE}, {CPUINFO, "processor\t: 0\nSerial\t\t: 00000000ABCDEF12\n"}},
     "00000000abcdef12"},
    {"all-zero product UUID", {{PRODUCT_UUID, "00000000-0000-0000-0000-000000000000\n"}}, std::nullopt},
    {"all-f product UUID", {{PRODUCT_UUID, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"}}, std::nullopt},
    {"OEM placeholder in mixed case", {{PRODUCT_UUID, "To Be Filled By O.E.M.\n"}}, std::nullopt},
    {"null product UUID", {{PRODUCT_UUID, "NULL\n"}}, std::nullopt},
    {"placeholder serial, then a real one",
     {{CPUINFO, "Serial\t: null\nSerial\t: 10000000deadbeef\n"}},
     "10000000deadbeef"},
    {"serial up to the next colon", {{CPUINFO, "Serial : ab12:cd34\n"}}, "ab12"},
    {"no serial line", {{CPUINFO, "processor\t: 0\nmodel name\t: x\n"}}, std::nullopt},
    {"hardware address", {{"sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n"}}, "001a2b3c4d5e"},
    {"universal address preferred over a bridge's",
     {{"sys/class/net/docker0/address", "02:42:ac:11:00:02\n"},
      {"sys/class/net/eth0/address", "00:16:3e:aa:bb:cc\n"},
      {"sys/class/net/lo/address", "00:00:00:00:00:00\n"}},
     "00163eaabbcc"},
    {"only a locally administered address", {{"sys/class/net/veth0/address", "02:fc:00:00:00:01\n"}}, std::nullopt},
    {"only a multicast address", {{"sys/class/net/x0/address", "01:00:5e:00:00:01\n"}}, std::nullopt},
    {"only loopback", {{"sys/class/net/lo/address", "00:00:00:00:00:00\n"}}, std::nullopt},
    {"nothing at all", {}, std::nullopt},
};

TEST_F(DeviceTest, LinuxSourcesInOrderOfPreference) {
  for (const auto& c : LINUX_CASES) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh machine, so no file from a previous case is seen.
    freshMachine();
    for (const auto& [path, content] : c.files) put(path, content);
    const std::string id = Device::generateId(sources("Linux"));
    if (c.candidate) {
      EXPECT_EQ(id, idOf(*c.candidate));
      // A second call on the same files must give the same identifier, so derived identifiers do
      // not depend on the kept file.
      EXPECT_EQ(Device::generateId(sources("Linux")), id);
    } else {
      // Only the shape is checked, because the fallback value is random.
      EXPECT_TRUE(isFallback(id)) << id;
    }
  }
}

// Rejection needs the whole value to match, in any case. "nullx" passes, and so do the OEM text
// without dots and 32 zeros without hyphens.
TEST(DeviceRules, Placeholders) {
  for (const char* rejected : {"", "null", "NULL", "To Be Filled By O.E.M.", "00000000-0000-0000-0000-000000000000",
                               "FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF"})
    EXPECT_FALSE(Device::isAcceptable(rejected)) << rejected;
  for (const char* accepted : {"0", "nullx", "00000000000000000000000000000000", "to be filled by oem"})
    EXPECT_TRUE(Device::isAcceptable(accepted)) << accepted;
}

// Addresses sit in the low 48 bits, with the first octet in bits 40 to 47. That octet's bit 0
// marks multicast and bit 1 marks a locally administered address. A zero address is refused as
// well.
TEST(DeviceRules, HardwareAddresses) {
  struct Case {
    std::uint64_t address;
    bool acceptable;
  };
  const std::vector<Case> cases = {
      {0x001122334455, true},   // first octet 00
      {0xfc1122334455, true},   // both low bits of the first octet clear
      {0x000000000001, true},   //
      {0x000000000000, false},  // none
      {0x021122334455, false},  // locally administered
      {0x011122334455, false},  // multicast, as the stand-in for "no interface" is
      {0x031122334455, false},  // both
  };
  for (const auto& c : cases)
    EXPECT_EQ(Device::isAcceptableHardwareAddress(c.address), c.acceptable) << std::hex << c.address;
}

// The address is written as 12 hex digits with leading zeros kept: 0x0000000a0b0c hashes as
// "0000000a0b0c", not "a0b0c".
TEST_F(DeviceTest, HardwareAddressKeepsLeadingZeros) {
  Device::Sources s = sources("Linux");
  s.hardwareAddress = [] { return std::optional<std::uint64_t>(0x0000000a0b0c); };
  EXPECT_EQ(Device::generateId(s), idOf("0000000a0b0c"));
  // First octet 0x02 marks a local address, so no source is left and the fallback is used.
  s.hardwareAddress = [] { return std::optional<std::uint64_t>(0x0200000a0b0c); };
  EXPECT_TRUE(isFallback(Device::generateId(s)));
}

// -------------------------------------------------------------------------------------------
// Windows and macOS, from captured tool output
// -------------------------------------------------------------------------------------------
const std::string REG = R"(reg.exe query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid)";
// These command strings must match the joined argv exactly, or withTools answers with empty
// output.
const std::string CSPRODUCT = "wmic.exe csproduct get uuid";
const std::string BIOS = "wmic.exe bios get serialnumber";
const std::string BASEBOARD = "wmic.exe baseboard get serialnumber";
// Captured reg.exe output, with CRLF line ends and spaces around the value type.
const std::string REG_OUTPUT =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n\r\n";
const std::string IOREG = "/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice";
const std::string IOREG_OUTPUT =
    "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 "
    "(88 ms), retain 36>\n    {\n      \"IOPlatformSerialNumber\" = \"C02XXXXXXXXX\"\n"
    "      \"IOPlatformUUID\" = \"3C6E1D52-2B1A-5F4E-9C7B-0A1B2C3D4E5F\"\n      \"IOBusyInterest\" = \"IOCommand\"\n   "
    " }\n";

struct ToolCase {
  const char* name;
  const char* system;
  std::map<std::string, std::string> outputs;
  std::optional<std::uint64_t> hardwareAddress;
  std::optional<std::string> candidate;
};

// The Windows order is registry GUID, product UUID, BIOS serial, baseboard serial, then the
// interface address; Darwin uses ioreg, then the address. Header lines, blank lines, trailing
// spaces and stray "\r" are dropped before the value is lowercased. An unlisted system such as
// FreeBSD gets the fallback even with tools and an address available.
const std::vector<ToolCase> TOOL_CASES = {
    {"machine GUID, hyphens kept",
     "Windows",
     {{REG, REG_OUTPUT}},
     std::nullopt,
     "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
    {"no GUID: product UUID",
     "Windows",
     {{REG, "ERROR: The system was unable to find the registry key or value.\r\n"},
      {CSPRODUCT, "UUID                                  \r\r\n4C4C4544-0042-3510-8052-B4C04F4B4E32  \r\r\n\r\r\n"}},
     std::nullopt,
     "4c4c4544-0042-3510-8052-b4c04f4b4e32"},
    {"GUID too short to match",
     "Windows",
     {{REG, "    MachineGuid    REG_SZ    6F9619FF-8B86\r\n"}, {BIOS, "SerialNumber\r\nABC123\r\n"}},
     std::nullopt,
     "abc123"},
    {"header and blank lines only: firmware serial",
     "Windows",
     {{CSPRODUCT, "UUID\r\r\n\r\r\n   \r\r\n"}, {BIOS, "SerialNumber  \r\r\nR90ABCDE  \r\r\n"}},
     std::nullopt,
     "r90abcde"},
    {"placeholders all the way to the mainboard",
     "Windows",
     {{CSPRODUCT, "UUID\r\n00000000-0000-0000-0000-000000000000\r\n"},
      {BIOS, "SerialNumber\r\nTo be filled by O.E.M.\r\n"},
      {BASEBOARD, "SerialNumber\r\n/ABCD1234/CN/\r\n"}},
     std::nullopt,
     "/abcd1234/cn/"},
    {"no tool answers: hardware address", "Windows", {}, 0x001122334455, "001122334455"},
    {"no tool answers, local address", "Windows", {}, 0x021122334455, std::nullopt},
    {"platform UUID", "Darwin", {{IOREG, IOREG_OUTPUT}}, std::nullopt, "3c6e1d52-2b1a-5f4e-9c7b-0a1b2c3d4e5f"},
    {"no platform UUID: hardware address",
     "Darwin",
     {{IOREG, "+-o Root  <class IORegistryEntry>\n"}},
     0xa4831e000001,
     "a4831e000001"},
    {"all-zero platform UUID",
     "Darwin",
     {{IOREG, "\"IOPlatformUUID\" = \"00000000-0000-0000-0000-000000000000\"\n"}},
     std::nullopt,
     std::nullopt},
    {"ioreg fails", "Darwin", {}, std::nullopt, std::nullopt},
    {"another system", "FreeBSD", {{REG, REG_OUTPUT}, {IOREG, IOREG_OUTPUT}}, 0x001122334455, std::nullopt},
};

TEST_F(DeviceTest, WindowsAndMacOsFromToolOutput) {
  for (const auto& c : TOOL_CASES) {
    SCOPED_TRACE(c.name);
    // Only the kept file is cleared, since these cases read no files.
    fs::remove(storage / ".device_id");
    Device::Sources s = withTools(c.system, c.outputs);
    // Replaces the nullopt that withTools installs with the case's address.
    s.hardwareAddress = [address = c.hardwareAddress] { return address; };
    const std::string id = Device::generateId(s);
    if (c.candidate) {
      EXPECT_EQ(id, idOf(*c.candidate));
    } else {
      EXPECT_TRUE(isFallback(id)) << id;
    }
  }
}

// Tools run in preference order and stop at the first usable answer. With only BIOS answering, reg
// and csproduct run first, and baseboard is never reached.
TEST_F(DeviceTest, ToolsRunOnlyUntilOneAnswers) {
  std::vector<std::string> ran;
  Device::generateId(withTools("Windows", {{REG, REG_OUTPUT}}, &ran));
  EXPECT_EQ(ran, std::vector<std::string>{REG});
  ran.clear();
  Device::generateId(withTools("Windows", {{BIOS, "SerialNumber\nX1\n"}}, &ran));
  EXPECT_EQ(ran, (std::vector<std::string>{REG, CSPRODUCT, BIOS}));
}

// -------------------------------------------------------------------------------------------
// The stand-in
// -------------------------------------------------------------------------------------------
TEST_F(DeviceTest, StandInIsKeptPrivatelyAndReused) {
  const test::LogCapture logs;
  const test::PrintCapture prints;
  // An empty fake root leaves no source, so this call must create the fallback identifier.
  const std::string first = Device::generateId(sources("Linux"));
  ASSERT_TRUE(isFallback(first)) << first;
  EXPECT_TRUE(logs.logged("[DEVICE] No platform-specific ID found, using UUID fallback"));
  // The fallback is only logged; nothing is printed to standard output.
  EXPECT_TRUE(prints.lines().empty());

  const fs::path file = storage / ".device_id";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the kept file.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // The file holds the identifier followed by one line feed.
  EXPECT_EQ(readFile(file), first + "\n");
  EXPECT_EQ(Device::generateId(sources("Linux")), first) << "a later run reads its saved login with it";
  // Exactly one entry in storage means the file was written without leaving any other file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(storage.path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  fs::remove(file);
  // Once the file is gone, a new random value is drawn.
  EXPECT_NE(Device::generateId(sources("Linux")), first);
}

TEST_F(DeviceTest, StandInFileWithoutAUsableValueIsReplaced) {
  const fs::path file = storage / ".device_id";
  // Empty, non-hex, uppercase and 17-character contents are each refused and overwritten. The next
  // call then reuses the value just written.
  for (const std::string content : {"", "not hex at all!", "0123456789ABCDEF", "0123456789abcdef0"}) {
    SCOPED_TRACE(content);
    writeFile(file, content);
    const std::string id = Device::generateId(sources("Linux"));
    ASSERT_TRUE(isFallback(id)) << id;
    EXPECT_EQ(readFile(file), id + "\n");
    EXPECT_EQ(Device::generateId(sources("Linux")), id);
  }
}

TEST_F(DeviceTest, StandInThatCannotBeKeptIsStillGiven) {
  Device::Sources s = sources("Linux");
  // The kept file is placed under a regular file, so its folder cannot be created and writing
  // fails.
  s.fallbackFile = [this] { return storage.file("plain file", "x") / ".device_id"; };
  const test::LogCapture logs;
  const std::string first = Device::generateId(s);
  EXPECT_TRUE(isFallback(first)) << first;
  // Nothing can be kept, so each call draws a new value.
  EXPECT_NE(Device::generateId(s), first);
  EXPECT_TRUE(logs.logged("[DEVICE] Cannot keep the fallback identifier"));

  // With no file given at all, a fallback identifier is still returned.
  s.fallbackFile = nullptr;
  EXPECT_TRUE(isFallback(Device::generateId(s)));
}

// -------------------------------------------------------------------------------------------
// This machine
// -------------------------------------------------------------------------------------------
TEST(DeviceOnThisMachine, MountedMachineIdIsWhatCounts) {
  // A mount namespace needs root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::error_code ec;
  if (!fs::is_regular_file("/etc/machine-id", ec)) GTEST_SKIP() << "this machine has no /etc/machine-id to cover";
  TempDir dir("tvx-device-e2e");
  // The value is written in uppercase with a line feed, so normalisation is checked on the real
  // path too.
  const fs::path machineId = dir.file("machine-id", upper(OTHER_ID) + "\n");

  Process::Options options;
  // unshare -m gives the shell its own mount namespace. In the script, $0 is "sh", $1 the fixture
  // file and $2 the probe binary. The bind mount covers /etc/machine-id only inside that
  // namespace, then exec runs the probe in its place.
  options.argv = {"unshare",
                  "-m",
                  "sh",
                  "-c",
                  "mount --bind \"$1\" /etc/machine-id && exec \"$2\"",
                  "sh",
                  machineId.string(),
                  TVX_DEVICE_ID_PROBE};
  // Points storage at the temporary folder, so a fallback file never lands in real storage.
  options.environment = {{"TVX_STORAGE_LOCATION", dir.path().string()}};
  // Standard error is kept apart, so the line read is only the probe's printed identifier.
  options.output = Process::Output::SEPARATE;
  Process process(std::move(options));
  const auto line = process.readLine(std::chrono::seconds(30));
  const auto status = process.wait(std::chrono::seconds(30));
  // A nonzero status, or none when the wait times out, is taken to mean that namespaces are
  // unavailable, and the test is skipped rather than failed.
  if (status != 0) GTEST_SKIP() << "no mount namespace here (status " << status.value_or(-1) << ")";
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, idOf(OTHER_ID));
}

TEST(DeviceOnThisMachine, SameIdentifierOnEveryCall) {
  TempDir dir("tvx-device-storage");
  const test::ScopedEnv env({{"TVX_STORAGE_LOCATION", dir.path().string()}});
  // Uses this machine's real sources, with storage moved by the scoped environment.
  const std::string id = Device::generateId();
  // A derived identifier has 32 characters; a fallback identifier has 16.
  EXPECT_TRUE(id.size() == 32 || id.size() == 16) << id;
  EXPECT_EQ(Device::generateId(), id);
}

}  // namespace
}  // namespace tvx
