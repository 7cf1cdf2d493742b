/*
 * Checks the signalling helpers one by one. dumpSpaced writes JSON with ", " and ": " separators,
 * in insertion order, escaping non-ASCII. Candidate lines are cut to their first eight fields and
 * rejected when malformed. A max-message-size attribute is added only to application sections
 * lacking one. Peer ids are checked for form and freshness, and ClientInfo for its defaults.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "webrtc/ClientInfo.h"
#include "webrtc/Signalling.h"

namespace tvx {
namespace {

TEST(DumpSpaced, SeparatorsOrderAndEscapes) {
  nlohmann::ordered_json offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}, {"peerId", "ab"}};
  EXPECT_EQ(dumpSpaced(offer), R"({"type": "offer", "sdp": "v=0\r\n", "peerId": "ab"})");
  nlohmann::ordered_json nested = {{"a", nlohmann::ordered_json::array({1, nullptr, true})}, {"b", {{"c", "é"}}}};
  EXPECT_EQ(dumpSpaced(nested), R"({"a": [1, null, true], "b": {"c": "\u00e9"}})");
  EXPECT_EQ(dumpSpaced(nlohmann::ordered_json::object()), "{}");
}

TEST(FormatCandidateLine, KeepsTheEightFieldsOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  // An "a=" prefix, fields after the type and a trailing CRLF are all dropped. A missing "typ", a
  // non-numeric priority or port, the end marker and empty input give nullopt.
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 41389 typ host",
       "candidate:1 1 UDP 2015363327 127.0.0.1 41389 typ host"},
      {"a=candidate:2 1 udp 1 10.0.0.1 9 typ srflx raddr 192.168.1.2 rport 5000 generation 0",
       "candidate:2 1 udp 1 10.0.0.1 9 typ srflx"},
      {"candidate:3 1 UDP 5 ::1 7 typ host\r\n", "candidate:3 1 UDP 5 ::1 7 typ host"},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 41389 host", std::nullopt},  // no "typ"
      {"candidate:1 1 UDP x 127.0.0.1 41389 typ host", std::nullopt},       // priority not a number
      {"candidate:1 1 UDP 1 127.0.0.1 port typ host", std::nullopt},        // port not a number
      {"end-of-candidates", std::nullopt},
      {"", std::nullopt},
      {"candidate:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatCandidateLine(c.line), c.expected) << c.line;
}

TEST(AddMaxMessageSize, OnlyApplicationSectionsWithoutOne) {
  const std::string offer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  const std::string result = addMaxMessageSize(offer, 262144);
  // Only the application section gets the attribute, appended after its last line; the audio
  // section is left alone.
  EXPECT_EQ(result, offer + "a=max-message-size:262144\r\n");
  EXPECT_EQ(addMaxMessageSize(result, 262144), result) << "an existing attribute is kept";

  // With bare "\n" line endings and two application sections, each gets its own attribute, placed
  // before the next "m=" line.
  const std::string twoSections = "v=0\nm=application 9 x\na=mid:a\nm=application 9 x\na=mid:b\n";
  EXPECT_EQ(
      addMaxMessageSize(twoSections, 5),
      "v=0\nm=application 9 x\na=mid:a\na=max-message-size:5\nm=application 9 x\na=mid:b\na=max-message-size:5\n");
}

TEST(NewPeerId, ThirtyTwoLowerHexDigitsAndFresh) {
  const std::regex form("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = newPeerId();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Two hundred ids, all distinct.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ClientInfo, DefaultsForMissingOrMistypedMembers) {
  // A null JSON value yields "unknown" strings, false and an empty detectedIp.
  const ClientInfo none = ClientInfo::fromJson(nlohmann::json());
  EXPECT_EQ(none.browser, "unknown");
  EXPECT_EQ(none.domain, "unknown");
  EXPECT_EQ(none.protocol, "unknown");
  EXPECT_EQ(none.userAgent, "unknown");
  EXPECT_FALSE(none.isLocalConnection);
  EXPECT_FALSE(none.detectedIp);

  const ClientInfo full = ClientInfo::fromJson({{"browser", "chrome"},
                                                {"domain", "example.org"},
                                                {"protocol", "https:"},
                                                {"userAgent", "Mozilla/5.0"},
                                                {"isLocalConnection", true},
                                                {"detectedIp", "10.1.2.3"}});
  EXPECT_EQ(full.browser, "chrome");
  EXPECT_EQ(full.domain, "example.org");
  EXPECT_TRUE(full.isLocalConnection);
  EXPECT_EQ(full.detectedIp, "10.1.2.3");

  // Members of the wrong type take their defaults instead of throwing.
  const ClientInfo mistyped =
      ClientInfo::fromJson({{"browser", 5}, {"isLocalConnection", "yes"}, {"detectedIp", nullptr}});
  EXPECT_EQ(mistyped.browser, "unknown");
  EXPECT_FALSE(mistyped.isLocalConnection);
  EXPECT_FALSE(mistyped.detectedIp);
}

}  // namespace
}  // namespace tvx
