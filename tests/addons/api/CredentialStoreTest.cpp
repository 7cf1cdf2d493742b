// The credential store: the file's exact form, the record that only the same device identifier
// and e-mail address open, the refusals (each a none result with its one log line and the file
// left as it was), the server-key update that keeps the sealed record byte for byte, and files
// that crypto_peer.py writes and reads from the format alone. Permission checks run as nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CryptoPeer.h"
#include "addons/api/CredentialStore.h"
#include "core/InputLimits.h"
#include "core/codec/Base64.h"
#include "support/Capture.h"
#include "support/Files.h"
#include "support/Unprivileged.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::entryNames;
using test::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::ElementsAre;

// Each sealed record is opened only with this device identifier and EMAIL as given.
const std::string DEVICE_ID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string EMAIL = "user@example.com";

// deviceId and publicDeviceId differ so the tests can see that the sealed record's deviceId member
// holds publicDeviceId.
CredentialStore::Login sampleLogin(const std::string& email = EMAIL) {
  return {.deviceId = DEVICE_ID,
          .publicDeviceId = "5d41402abc4b2a76b9719d911017c592",
          .email = email,
          .clientPrivateKey = "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBprivate",
          .clientPublicKey = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEpublic",
          .serialNumber = "SN00000001",
          .serverPublicKey = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEserver1"};
}

// Masking with perms::all keeps only the read, write and execute bits, so set-uid, set-gid and
// sticky bits do not affect comparisons.
fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class CredentialStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return root / "store"; }
  fs::path file() const { return dir() / ".credential"; }
  // Each call makes a new store, and constructing one creates dir() if it is missing (see
  // WhereTheFileIs).
  CredentialStore store() const { return CredentialStore(crypto, dir()); }
  ordered_json document() const { return ordered_json::parse(readFile(file())); }
  // Written with an indent of two, which is the form the store itself writes (see
  // ServerKeyUpdateKeepsTheSealedRecord).
  void writeDocument(const ordered_json& value) const { writeFile(file(), value.dump(2)); }

  TempDir root;
  CryptoInterface crypto;
};

TEST_F(CredentialStoreTest, FileHasTheFiveMembersIndentedAndIsPrivate) {
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  const std::string text = readFile(file());
  // The pattern fixes the member order and the two-space indent. A 12-byte nonce encodes to
  // exactly 16 base64 characters with no padding.
  const std::regex layout(
      "\\{\n"
      "  \"nonce\": \"[A-Za-z0-9+/]{16}\",\n"
      "  \"serverPublicKey\": \"MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEserver1\",\n"
      "  \"email\": \"user@example.com\",\n"
      "  \"ciphertext\": \"[A-Za-z0-9+/]+=*\",\n"
      "  \"version\": 1\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(base64Decode(document()["nonce"].get<std::string>())->size(), 12U);

  EXPECT_EQ(mode(dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  // Only .credential is left in the folder, so nothing used during the write stays behind.
  EXPECT_THAT(entryNames(dir()), ElementsAre(".credential")) << "no temporary file stays behind";
}

// Read from the format alone by python3-cryptography: the key is HKDF-SHA-256 of the device
// identifier and the address, the record compact JSON with the tag after it.
TEST_F(CredentialStoreTest, PeerOpensWhatTvxWrote) {
  test::CryptoPeer peer;
  // The second address is UTF-8 with non-ASCII characters.
  for (const std::string& email : std::vector<std::string>{EMAIL, "j\xc3\xbcrgen@\xe2\x9c\x93.example"}) {
    SCOPED_TRACE(email);
    ASSERT_TRUE(store().saveCredentials(sampleLogin(email)));
    const std::string text = readFile(file());
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "non-ASCII goes in as \\u escapes";

    const json opened =
        peer.ask({{"op", "credential_open"}, {"path", file().string()}, {"deviceId", DEVICE_ID}, {"email", email}});
    EXPECT_THAT(opened["members"], ElementsAre("nonce", "serverPublicKey", "email", "ciphertext", "version"));
    EXPECT_TRUE(opened["canonical"].get<bool>()) << text;
    EXPECT_TRUE(opened["compact"].get<bool>()) << opened["plaintext"];
    const std::string plaintext = opened["plaintext"];
    // The sealed data is the plaintext plus a 16-byte tag.
    EXPECT_EQ(opened["sealedLength"].get<std::size_t>(), plaintext.size() + 16);

    const ordered_json record = ordered_json::parse(plaintext);
    std::vector<std::string> members;
    for (const auto& [name, value] : record.items()) members.push_back(name);
    // The record has its own member order, and its deviceId holds the public device identifier,
    // not the one that seals it.
    EXPECT_THAT(members, ElementsAre("clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber", "createdAt"));
    const auto login = sampleLogin(email);
    EXPECT_EQ(record["clientPrivateKey"], login.clientPrivateKey);
    EXPECT_EQ(record["clientPublicKey"], login.clientPublicKey);
    EXPECT_EQ(record["deviceId"], login.publicDeviceId);
    EXPECT_EQ(record["serialNumber"], login.serialNumber);
  }
}

TEST_F(CredentialStoreTest, TvxLoadsWhatThePeerWrote) {
  test::CryptoPeer peer;
  fs::create_directories(dir());
  const std::string email = "\xc3\xa9lise@example.com";
  // The record is given as ordered pairs, so the peer writes the members in this order and
  // createdAt exactly as shown.
  peer.ask(
      {{"op", "credential_seal"},
       {"path", file().string()},
       {"deviceId", DEVICE_ID},
       {"email", email},
       {"serverPublicKey", "server key"},
       {"record", json::array({json::array({"clientPrivateKey", "private"}), json::array({"clientPublicKey", "public"}),
                               json::array({"deviceId", "public id"}), json::array({"serialNumber", "SN7"}),
                               json::array({"createdAt", "2026-01-02T03:04:05.000006+00:00"})})}});
  const auto loaded = store().loadCredentials(DEVICE_ID, email);
  ASSERT_TRUE(loaded);
  // StoredCredentials in order: private key, public key, deviceId, serial number, createdAt, and
  // the server key from the file's clear member.
  EXPECT_EQ(*loaded, (StoredCredentials{"private", "public", "public id", "SN7", "2026-01-02T03:04:05.000006+00:00",
                                        "server key"}));
}

TEST_F(CredentialStoreTest, RoundTripGivesTheRecordAndTheServerKey) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  const auto loaded = store().loadCredentials(DEVICE_ID, EMAIL);
  ASSERT_TRUE(loaded);
  const auto login = sampleLogin();
  EXPECT_EQ(loaded->clientPrivateKey, login.clientPrivateKey);
  EXPECT_EQ(loaded->clientPublicKey, login.clientPublicKey);
  EXPECT_EQ(loaded->deviceId, login.publicDeviceId);
  EXPECT_EQ(loaded->serialNumber, login.serialNumber);
  EXPECT_EQ(loaded->serverPublicKey, login.serverPublicKey);
  EXPECT_TRUE(std::regex_match(loaded->createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << loaded->createdAt;
  // The first 19 characters (date and time to the second) have fixed width, so string order
  // follows time order.
  EXPECT_GE(loaded->createdAt.substr(0, 19), formatCreatedAt(before).substr(0, 19));

  // Every save seals under a fresh nonce.
  const std::string firstNonce = document()["nonce"];
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  EXPECT_NE(document()["nonce"], firstNonce);
}

TEST_F(CredentialStoreTest, CreatedAtIsUtcWithMicrosecondsUnlessZero) {
  using namespace std::chrono;
  const sys_seconds noon = sys_days{year{2026} / 3 / 4} + hours{12};
  struct Case {
    system_clock::time_point time;
    std::string expected;
  };
  // Microseconds are printed as six zero-padded digits and left out when zero, and 999 nanoseconds
  // round down to no fraction.
  const std::vector<Case> cases{
      {noon, "2026-03-04T12:00:00+00:00"},
      {noon + microseconds{123456}, "2026-03-04T12:00:00.123456+00:00"},
      {noon + microseconds{5}, "2026-03-04T12:00:00.000005+00:00"},
      {noon + nanoseconds{999}, "2026-03-04T12:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatCreatedAt(c.time), c.expected);
}

// Each refusal is none, one log line, and the file exactly as it was.
TEST_F(CredentialStoreTest, RefusalsLeaveTheFileAndSayWhy) {
  struct Case {
    std::string label;
    std::function<void()> arrange;  // after a good save
    std::string deviceId = DEVICE_ID;
    std::string email = EMAIL;
    std::string message;  // the whole line, or its beginning when it ends in "..."
  };
  // Returns an arrange step that reads the saved document, changes it and writes it back with the
  // store's own indent.
  auto edit = [this](const std::function<void(ordered_json&)>& change) {
    return [this, change] {
      ordered_json value = document();
      change(value);
      writeDocument(value);
    };
  };
  // The address is compared exactly, case included. A wrong device fails at decryption, since the
  // key depends on the device identifier. Version must be the number 1, and a text "1" is refused
  // with its value in the line. The nonce must decode to 12 bytes. JSON errors give a byte
  // position: the 10-character text fails at byte 11, and empty text at byte 1. Depth and size
  // limits are refused before parsing finishes. A missing file gives a plain line, not an error.
  const std::vector<Case> cases{
      {"another address",
       {},
       DEVICE_ID,
       "other@example.com",
       "[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email"},
      {"the address in other case",
       {},
       DEVICE_ID,
       "User@example.com",
       "[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email"},
      {"another device",
       {},
       "ffffffffffffffffffffffffffffffff",
       EMAIL,
       "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
      {"altered ciphertext", edit([](ordered_json& d) {
         std::string sealed = *base64Decode(d["ciphertext"].get<std::string>());
         // Flipping the low bit of the first sealed byte makes the tag check fail.
         sealed[0] = static_cast<char>(sealed[0] ^ 1);
         d["ciphertext"] = base64Encode(sealed);
       }),
       DEVICE_ID, EMAIL, "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
      {"ciphertext shorter than a tag", edit([](ordered_json& d) { d["ciphertext"] = base64Encode("short"); }),
       DEVICE_ID, EMAIL, "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
      {"version 2", edit([](ordered_json& d) { d["version"] = 2; }), DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Unsupported credential file version: 2"},
      {"version as text", edit([](ordered_json& d) { d["version"] = "1"; }), DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Unsupported credential file version: 1"},
      {"no nonce", edit([](ordered_json& d) { d.erase("nonce"); }), DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Invalid credential file format"},
      {"e-mail address not text", edit([](ordered_json& d) { d["email"] = 7; }), DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Invalid credential file format"},
      {"nonce of 16 bytes", edit([](ordered_json& d) { d["nonce"] = base64Encode(std::string(16, 'n')); }), DEVICE_ID,
       EMAIL, "[CREDENTIAL] [ERROR] Invalid credential file format"},
      {"nonce not base64", edit([](ordered_json& d) { d["nonce"] = "not base64!"; }), DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Invalid credential file format"},
      {"an array", [this] { writeFile(file(), "[1, 2]"); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Invalid credential file format"},
      {"not JSON", [this] { writeFile(file(), "{\"nonce\": "); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Credential file is not valid JSON (at byte 11)"},
      {"empty", [this] { writeFile(file(), ""); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Credential file is not valid JSON (at byte 1)"},
      {"not UTF-8", [this] { writeFile(file(), "{\"email\": \"\xff\"}"); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Credential file is not valid JSON..."},
      {"nested deeply", [this] { writeFile(file(), std::string(10000, '[')); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Credential file is not valid JSON (nested too deeply)"},
      {"longer than a credential file is",
       [this] { writeFile(file(), "\"" + std::string(MAX_CREDENTIAL_FILE_BYTES, 'x') + "\""); }, DEVICE_ID, EMAIL,
       "[CREDENTIAL] [ERROR] Cannot read credential file ..."},
      {"a folder in its place",
       [this] {
         // A folder named .credential is not a regular file, so this case has no before-and-after
         // comparison.
         fs::remove(file());
         fs::create_directory(file());
       },
       DEVICE_ID, EMAIL, "[CREDENTIAL] [ERROR] Cannot read credential file ..."},
      {"no file", [this] { fs::remove(file()); }, DEVICE_ID, EMAIL, "[CREDENTIAL] No credential file found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all, not remove, also clears the folder the previous case left at the file's path.
    fs::remove_all(file());
    ASSERT_TRUE(store().saveCredentials(sampleLogin()));
    if (c.arrange) c.arrange();
    // Contents are compared only where a regular file remains, which leaves out the folder and
    // no-file cases.
    const bool present = fs::is_regular_file(file());
    const std::string before = present ? readFile(file()) : "";

    LogCapture logs;
    EXPECT_FALSE(store().loadCredentials(c.deviceId, c.email));
    ASSERT_EQ(logs.messages().size(), 1U);
    const std::string logged = logs.messages().front();
    // A trailing "..." means prefix match, for lines whose end varies, such as a parser's or the
    // file system's text.
    if (c.message.ends_with("..."))
      EXPECT_THAT(logged, ::testing::StartsWith(c.message.substr(0, c.message.size() - 3)));
    else
      EXPECT_EQ(logged, c.message);
    if (present) {
      EXPECT_EQ(readFile(file()), before);
    }
  }
}

TEST_F(CredentialStoreTest, RecordThatIsNotTheRightShapeIsInvalidData) {
  test::CryptoPeer peer;
  fs::create_directories(dir());
  // Both records decrypt: the first lacks createdAt and the second has a numeric serialNumber, so
  // both fail the shape check after decryption.
  const std::vector<json> records{
      json::array({json::array({"clientPrivateKey", "private"}), json::array({"clientPublicKey", "public"}),
                   json::array({"deviceId", "id"}), json::array({"serialNumber", "SN"})}),
      json::array({json::array({"clientPrivateKey", "private"}), json::array({"clientPublicKey", "public"}),
                   json::array({"deviceId", "id"}), json::array({"serialNumber", 5}),
                   json::array({"createdAt", "2026-01-01T00:00:00+00:00"})}),
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    peer.ask({{"op", "credential_seal"},
              {"path", file().string()},
              {"deviceId", DEVICE_ID},
              {"email", EMAIL},
              {"serverPublicKey", "key"},
              {"record", record}});
    LogCapture logs;
    EXPECT_FALSE(store().loadCredentials(DEVICE_ID, EMAIL));
    EXPECT_THAT(logs.messages(), ElementsAre("[CREDENTIAL] [ERROR] Invalid credential data format"));
  }
}

TEST_F(CredentialStoreTest, ServerKeyUpdateKeepsTheSealedRecord) {
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  ordered_json withExtra = document();
  // A member the store does not know is added, to show the update rewrites the document with
  // unknown members and their order kept.
  withExtra["note"] = "kept";
  writeDocument(withExtra);
  const ordered_json before = document();

  ASSERT_TRUE(store().updateServerPublicKey(DEVICE_ID, EMAIL, "new server key"));
  const ordered_json after = document();
  ordered_json expected = before;
  expected["serverPublicKey"] = "new server key";
  EXPECT_EQ(after.dump(), expected.dump()) << "only the key changes; members keep their order";
  // The file text equals the edited document at indent two, so the nonce and ciphertext are
  // unchanged byte for byte.
  EXPECT_EQ(readFile(file()), expected.dump(2));
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store().loadCredentials(DEVICE_ID, EMAIL)->serverPublicKey, "new server key");
}

TEST_F(CredentialStoreTest, ServerKeyUpdateRefusals) {
  struct Case {
    std::string label;
    bool saved;
    std::string deviceId;
    std::string email;
    std::vector<std::string> messages;
  };
  // A wrong device fails at decryption and then logs the update's own line. A wrong address is
  // refused on the clear member with a single line. A missing file logs an error here, unlike the
  // plain line from a load.
  const std::vector<Case> cases{
      {"another device",
       true,
       "ffffffffffffffffffffffffffffffff",
       EMAIL,
       {"[CREDENTIAL] [ERROR] AES-GCM decryption failed",
        "[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email"}},
      {"another address",
       true,
       DEVICE_ID,
       "other@example.com",
       {"[CREDENTIAL] [ERROR] Email mismatch during server key update"}},
      {"no file", false, DEVICE_ID, EMAIL, {"[CREDENTIAL] [ERROR] No credential file found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(file());
    if (c.saved) {
      ASSERT_TRUE(store().saveCredentials(sampleLogin()));
    }
    const std::string before = c.saved ? readFile(file()) : "";
    LogCapture logs;
    EXPECT_FALSE(store().updateServerPublicKey(c.deviceId, c.email, "new server key"));
    EXPECT_EQ(logs.messages(), c.messages);
    if (c.saved) {
      EXPECT_EQ(readFile(file()), before);
    }
    // A refused update neither creates nor removes the file.
    EXPECT_EQ(fs::exists(file()), c.saved);
  }
}

TEST_F(CredentialStoreTest, DeleteAndPresence) {
  EXPECT_FALSE(store().hasCredentials());
  // Deleting when there is no file still returns true.
  EXPECT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().hasCredentials());

  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  EXPECT_TRUE(store().hasCredentials());
  EXPECT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().hasCredentials());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CredentialStoreTest, InfoReadsTheClearMembers) {
  EXPECT_FALSE(store().getCredentialInfo());

  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  auto info = store().getCredentialInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, EMAIL);
  EXPECT_EQ(info->serverPublicKey, sampleLogin().serverPublicKey);
  EXPECT_EQ(info->version, ordered_json(1));
  EXPECT_TRUE(info->hasCredentials);
  EXPECT_EQ(info->filePath, file());

  // A file that is not JSON is there, but says nothing.
  writeFile(file(), "garbage");
  LogCapture logs;
  // An unparsable file still gives an info object with no e-mail, key or version, logs one line
  // and is left untouched.
  info = store().getCredentialInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->email);
  EXPECT_FALSE(info->serverPublicKey);
  EXPECT_FALSE(info->version);
  EXPECT_THAT(logs.messages(), ElementsAre("[CREDENTIAL] [ERROR] Credential file is not valid JSON (at byte 1)"));
  EXPECT_EQ(readFile(file()), "garbage");
}

TEST_F(CredentialStoreTest, WhereTheFileIs) {
  // A path that does not exist: its folder is created, and the file is ".credential" in it.
  const fs::path missing = root / "a" / "b" / "whatever.json";
  CredentialStore fromPath(crypto, std::nullopt, missing);
  // The directory comes from the parent of the given path, and the file name is always .credential
  // when the path does not exist.
  EXPECT_EQ(fromPath.storageDir(), root / "a" / "b");
  EXPECT_EQ(fromPath.credentialFilePath(), root / "a" / "b" / ".credential");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_EQ(mode(root / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode(root / "a" / "b"), fs::perms::owner_all);

  // An existing file is used under its own name, and its folder wins over a given one.
  const fs::path custom = root.file("elsewhere/custom", "");
  CredentialStore fromFile(crypto, root / "ignored", custom);
  EXPECT_EQ(fromFile.credentialFilePath(), custom);
  EXPECT_EQ(fromFile.storageDir(), root / "elsewhere");
  // The given directory is ignored, and not even created, when an existing file is given.
  EXPECT_FALSE(fs::exists(root / "ignored"));
  ASSERT_TRUE(fromFile.saveCredentials(sampleLogin()));
  EXPECT_TRUE(fromFile.loadCredentials(DEVICE_ID, EMAIL));

  CredentialStore fromDir(crypto, root / "c");
  EXPECT_EQ(fromDir.credentialFilePath(), root / "c" / ".credential");
  EXPECT_TRUE(fs::is_directory(root / "c"));

  // With neither a directory nor a path there is nothing to place the file in, so construction
  // throws.
  EXPECT_THROW(CredentialStore(crypto, std::nullopt, std::nullopt), std::invalid_argument);
}

TEST_F(CredentialStoreTest, SaveReplacesAnyModeAndRecreatesAVanishedFolder) {
  writeFile(file(), "old");
  // The old file is readable by group and others. The save leaves mode 0600 in its place rather
  // than keeping the old mode.
  fs::permissions(file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const CredentialStore opened = store();
  ASSERT_TRUE(opened.saveCredentials(sampleLogin()));
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);

  // The store was built before its folder was removed, and a save creates the folder again with
  // mode 0700.
  fs::remove_all(dir());
  ASSERT_TRUE(opened.saveCredentials(sampleLogin()));
  EXPECT_EQ(mode(dir()), fs::perms::owner_all);
  EXPECT_TRUE(opened.loadCredentials(DEVICE_ID, EMAIL));
}

TEST_F(CredentialStoreTest, TextThatIsNotUtf8IsRefusedBeforeWriting) {
  // A byte 0xff, and a lone lead byte 0xc3 at the end, are not valid UTF-8, so the save throws
  // before any file exists.
  EXPECT_THROW(store().saveCredentials(sampleLogin("user\xff@example.com")), std::invalid_argument);
  auto login = sampleLogin();
  login.serialNumber = "SN\xc3";
  EXPECT_THROW(store().saveCredentials(login), std::invalid_argument);
  EXPECT_FALSE(fs::exists(file()));
}

// A folder that refuses new files (here: read-only for its owner, as nobody) refuses the
// temporary file: the write fails with the file-system error and the old login stays whole.
TEST_F(CredentialStoreTest, FailedWritesLeaveTheOldFile) {
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  const std::string before = readFile(file());
  test::handOver(dir(), root.path());
  // Without the write bit the owner can still list the folder and read the file, but cannot create
  // new entries in it.
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string label;
    std::function<void(const CredentialStore&)> write;
  };
  const std::vector<Case> cases{
      {"save", [](const CredentialStore& s) { s.saveCredentials(sampleLogin("other@example.com")); }},
      {"server key update", [](const CredentialStore& s) { s.updateServerPublicKey(DEVICE_ID, EMAIL, "new key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 1: the write went through; 2: the old file no longer loads.
    const int status = test::runUnprivileged([&] {
      const CredentialStore opened(crypto, dir());
      try {
        c.write(opened);
        return 1;
      } catch (const fs::filesystem_error&) {
      }
      // Reaching here means the write threw filesystem_error, and 0 is returned only if the old
      // login still loads.
      return opened.loadCredentials(DEVICE_ID, EMAIL) ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: written, 2: old file unreadable, 125: threw otherwise, 126: no privilege drop";
    EXPECT_EQ(readFile(file()), before);
    EXPECT_THAT(entryNames(dir()), ElementsAre(".credential"));
  }
  // The write bit is given back so TempDir can delete the folder's contents.
  fs::permissions(dir(), fs::perms::owner_all);
}

// The mode keeps other local users out even where they could read the folder.
TEST_F(CredentialStoreTest, OtherUsersCannotReadTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
  fs::create_directories(dir());
  // The folder is left open to everyone, so only the file's own mode keeps other users out.
  fs::permissions(dir(), fs::perms::all);
  ASSERT_TRUE(store().saveCredentials(sampleLogin()));
  // Search permission on root lets another user reach the store folder at all.
  fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
  // 1: the file could be read.
  const int status = test::runUnprivileged([&] {
    LogCapture logs;
    if (CredentialStore(crypto, dir()).loadCredentials(DEVICE_ID, EMAIL)) return 1;
    // 0 only when the load was refused with a read error. Any other refusal gives 3.
    return logs.logged("[CREDENTIAL] [ERROR] Cannot read credential file") ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "1: read by another user, 3: another log line";
}

}  // namespace
}  // namespace tvx
