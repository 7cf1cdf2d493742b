// How the upload reads the service's answers: the chunk-size table and its clamps, the push plan
// from announcements of every shape, the memory rule, and the texts taken from links and from
// whoever posts to /shutdown.
#include <gtest/gtest.h>

#include <string>

#include "addons/upload/UploadAnswers.h"

namespace tvx::upload {
namespace {

using Json = nlohmann::json;

// Each row pairs a file size with the chunk size calculateOptimalChunkSize must pick; files
// smaller than a chunk get their own size (300 KiB stays 300 KiB, 1 byte stays 1), while an empty
// file gets the 4 MiB default.
TEST(ChunkPlan, SizeTableAndClamps) {
  struct Case {
    std::uint64_t fileSize;
    std::uint64_t chunk;
  };
  const Case cases[] = {{300 * 1024, 300 * 1024},   {10 * MiB, 4 * MiB},   {100 * MiB, 4 * MiB},
                        {100 * MiB + 1, 4 * MiB},   {600 * MiB, 8 * MiB},  {3 * GiB, 16 * MiB},
                        {32 * GiB, 32 * MiB},       {100 * GiB, 64 * MiB}, {512 * GiB, 128 * MiB},
                        {512 * GiB + 1, 256 * MiB}, {0, 4 * MiB},          {1, 1}};
  // The file size is streamed after a failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(calculateOptimalChunkSize(c.fileSize), c.chunk) << c.fileSize;
}

TEST(ChunkPlan, FromAnnouncements) {
  // ok builds a successful announcement and merges in extra; ok({}) passes a null value, which the
  // is_object guard skips, leaving just {"success": true}.
  const auto ok = [](Json extra) {
    Json a = {{"success", true}};
    if (extra.is_object()) a.update(extra);
    return a;
  };
  {
    // One endpoint is repeated for every chunk: 10 MiB at the table's 4 MiB gives ceil(10/4) = 3
    // chunks, so three copies; without a commit member commitUrl stays empty.
    const auto plan = readPushPlan(ok({{"endpoint", "http://s.test/c"}, {"method", "PUT"}}), 10 * MiB);
    EXPECT_EQ(plan.chunkSize, 4 * MiB);
    EXPECT_EQ(plan.totalChunks, 3U);
    EXPECT_EQ(plan.endpoints, std::vector<std::string>(3, "http://s.test/c"));
    EXPECT_EQ(plan.method, "PUT");
    EXPECT_FALSE(plan.commitUrl);
  }
  // An announced chunk size is clamped: 100 bytes rises to 1 MiB, and 1 GiB falls to 256 MiB in
  // the next line.
  EXPECT_EQ(readPushPlan(ok({{"chunkSize", 100}}), 10 * MiB).chunkSize, 1 * MiB);
  EXPECT_EQ(readPushPlan(ok({{"chunkSize", GiB}}), 10 * MiB).chunkSize, 256 * MiB);
  // A numeric string is read as a number: 2097152 bytes is 2 MiB, so 10 MiB makes 5 chunks.
  EXPECT_EQ(readPushPlan(ok({{"chunkSize", "2097152"}}), 10 * MiB).totalChunks, 5U);
  // Zero counts as no announcement and falls back to the table's 4 MiB.
  EXPECT_EQ(readPushPlan(ok({{"chunkSize", 0}}), 10 * MiB).chunkSize, 4 * MiB);
  // An empty file still makes one chunk.
  EXPECT_EQ(readPushPlan(ok({}), 0).totalChunks, 1U);
  {
    // An endpoints array is read element by element; the non-string 7 becomes an empty string in
    // its place, so the others keep their positions.
    const auto plan = readPushPlan(ok({{"endpoints", {"http://a", 7, "http://c"}}, {"commit", "http://s/commit"}}), 9);
    EXPECT_EQ(plan.endpoints, (std::vector<std::string>{"http://a", "", "http://c"}));
    EXPECT_EQ(plan.commitUrl, "http://s/commit");
  }
  // With no endpoint member each chunk goes to "upload"; 9 bytes is a single chunk, hence one
  // entry.
  EXPECT_EQ(readPushPlan(ok({}), 9).endpoints, std::vector<std::string>{"upload"});
  // Wrong shapes: defaults, never an exception.
  for (const Json& wrong : {Json::array({1, 2}), Json("text"), Json(nullptr), Json{{"success", "true"}},
                            ok({{"chunkSize", -5}, {"method", 3}, {"endpoint", Json::object()}, {"commit", 1}})}) {
    // A non-object answer, success given as the string "true", or members of the wrong type
    // (negative chunkSize, numeric method, object endpoint, numeric commit) all fall back to POST,
    // the table size and "upload" for each of the three chunks.
    const auto plan = readPushPlan(wrong, 10 * MiB);
    EXPECT_EQ(plan.chunkSize, 4 * MiB) << wrong;
    EXPECT_EQ(plan.method, "POST") << wrong;
    EXPECT_EQ(plan.endpoints, std::vector<std::string>(3, "upload")) << wrong;
    EXPECT_FALSE(plan.commitUrl) << wrong;
  }
}

// readUploadIdentity accepts an answer only if all four members are usable: replacing any one with
// null, an empty string, zero, an empty array or an empty object rejects it.
TEST(UploadIdentity, NeedsFourUsableMembers) {
  const Json good = {{"uid", "u"}, {"retentionPeriod", "3 hours"}, {"fileName", "a.bin"}, {"fileSize", 5}};
  ASSERT_TRUE(readUploadIdentity(good));
  EXPECT_EQ(readUploadIdentity(good)->fileSize, 5U);
  for (const char* member : {"uid", "retentionPeriod", "fileName", "fileSize"}) {
    for (const Json& bad : {Json(nullptr), Json(""), Json(0), Json::array(), Json::object()}) {
      Json answer = good;
      answer[member] = bad;
      EXPECT_FALSE(readUploadIdentity(answer)) << member << " = " << bad;
    }
  }
  // An array around a good answer is rejected, success inside an array is no success, and a
  // non-string message yields the given default.
  EXPECT_FALSE(readUploadIdentity(Json::array({good})));
  EXPECT_FALSE(succeeded(Json::array({{"success", true}})));
  EXPECT_EQ(messageOf(Json{{"message", 3}}, "Unknown error"), "Unknown error");
}

// With memory unknown the result is 4; a zero chunk size still gives 8; the case whose limit is 0
// still gets 2.
TEST(Concurrency, FollowsAvailableMemory) {
  EXPECT_EQ(concurrencyForMemory(1.0, 16 * MiB), 8);           // limit 32
  EXPECT_EQ(concurrencyForMemory(100.0 / 1024, 64 * MiB), 2);  // limit 0
  EXPECT_EQ(concurrencyForMemory(0.25, 32 * MiB), 4);
  EXPECT_EQ(concurrencyForMemory(std::nullopt, 4 * MiB), 4);
  EXPECT_EQ(concurrencyForMemory(1.0, 0), 8);
  // 1048576 kB is exactly 1 GiB; only the MemAvailable line counts, MemTotal and MemFree are
  // ignored.
  EXPECT_DOUBLE_EQ(*availableGiBFromMeminfo("MemTotal:  8000 kB\nMemFree: 1 kB\nMemAvailable:    1048576 kB\n"), 1.0);
  // Without a MemAvailable line there is no value; a key with a prefix, as in the next line, does
  // not match.
  EXPECT_FALSE(availableGiBFromMeminfo("MemTotal: 1 kB\n"));
  EXPECT_FALSE(availableGiBFromMeminfo("XMemAvailable: 5 kB\n"));
}

TEST(PublishTexts, UntilOnlyWhenWellFormed) {
  // until=YYYY_MM_DD-HH_MM becomes "YYYY-MM-DD HH:MM", found among other query parameters and
  // before a fragment; trailing characters or control bytes in the value give nothing.
  EXPECT_EQ(storedUntil("https://f.test/abc?until=2030_01_02-03_04"), "2030-01-02 03:04");
  EXPECT_EQ(storedUntil("https://f.test/abc?x=1&until=2030_11_22-23_59#top"), "2030-11-22 23:59");
  EXPECT_FALSE(storedUntil("https://f.test/abc"));
  EXPECT_FALSE(storedUntil("https://f.test/abc?until=\x1b[2J"));
  EXPECT_FALSE(storedUntil("https://f.test/abc?until=2030_01_02-03_04x"));
  // settingsLink drops the query and appends /settings to the path.
  EXPECT_EQ(settingsLink("https://f.test/abc?until=2030_01_02-03_04"), "https://f.test/abc/settings");
  EXPECT_EQ(settingsLink("https://f.test/abc"), "https://f.test/abc/settings");
}

// The service's texts reach the terminal (and the link the clipboard): a message is cleaned, a
// link that is not a plain URL is not taken at all.
TEST(PublishTexts, MessagesAreCleanedAndOnlyPlainLinksTaken) {
  // ESC and BEL in the message each become U+FFFD (three bytes), while the printable rest is kept.
  EXPECT_EQ(messageOf(Json{{"message", "\x1b]0;PWNED\x07 disk full"}}, "none"),
            "\xEF\xBF\xBD]0;PWNED\xEF\xBF\xBD disk full");
  struct Case {
    const char* name;
    Json link;
    bool taken;
  };
  const Case cases[] = {
      {"https with path and query", "https://f.test/abc?until=2030_01_02-03_04", true},
      {"http with a port", "http://127.0.0.1:8000/d/abc", true},
      {"an escape sequence", "https://f.test/a\x1b]0;PWNED\x07", false},
      {"a C1 control",
       "https://f.test/a\xC2\x9B"
       "2J",
       false},
      {"a space and more words", "https://f.test/a please run this", false},
      {"a line break", "https://f.test/a\nhttps://evil.test", false},
      {"another scheme", "javascript:alert(1)", false},
      {"no host", "https:///path", false},
      {"not text", 5, false},
  };
  // A link is taken verbatim only when it is text, http or https with a host, and free of spaces,
  // line breaks and control characters; otherwise there is none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = uploadLink(Json{{"success", true}, {"link", c.link}});
    EXPECT_EQ(link.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(*link, c.link.get<std::string>());
    }
  }
  // An answer with no link member gives no link.
  EXPECT_EQ(uploadLink(Json{{"success", true}}), std::nullopt);
}

// printable keeps valid UTF-8 such as é and replaces each control character with U+FFFD.
TEST(PublishTexts, PrintableRemovesControlCharacters) {
  EXPECT_EQ(printable("disk full"), "disk full");
  EXPECT_EQ(printable("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(printable("a\x1b[2Jb"), "a\xEF\xBF\xBD[2Jb");
  // CR, LF, BEL and DEL each become one replacement, four in all.
  EXPECT_EQ(printable("\r\n\x07\x7f"),
            std::string(4 * 3, ' ').replace(0, 12, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  // The two-byte C1 CSI (C2 9B) is replaced as one character, and the invalid lone byte FF in the
  // next check likewise.
  EXPECT_EQ(printable("x\xC2\x9B"
                      "31m"),
            "x\xEF\xBF\xBD"
            "31m");  // C1 CSI
  EXPECT_EQ(printable("\xFF"), "\xEF\xBF\xBD");
  // headerSafe allows spaces but rejects CR, LF and an embedded NUL.
  EXPECT_TRUE(headerSafe("ctx-1 ok"));
  EXPECT_FALSE(headerSafe("a\r\nX-Evil: 1"));
  EXPECT_FALSE(headerSafe(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tvx::upload
