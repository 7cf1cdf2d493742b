// The sender's rules against a scripted data channel: framing, pacing, failure and counting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/SharedFile.h"
#include "core/Utils.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "webrtc/Signalling.h"
#include "webrtc/WebRTCManager.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A channel that drains each message at once, records what it was given and can be told to
// refuse binary messages after a number of them.
class ScriptedChannel : public DataChannel, public std::enable_shared_from_this<ScriptedChannel> {
 public:
  // The executor given here is where each low-buffer callback gets posted after a binary send.
  explicit ScriptedChannel(asio::io_context::executor_type loop) : loop_(loop) {}
  std::string readyState() const override { return state; }
  // A negative refuseAfter never refuses. Otherwise the check runs before the count goes up, so
  // with refuseAfter 2 the first two messages are taken and the third throws, leaving binaryCount
  // at 2.
  void sendBinary(const std::uint8_t* data, std::size_t size) override {
    if (refuseAfter >= 0 && binaryCount >= refuseAfter) {
      // The state becomes "closed" before the throw, so a sender that reads readyState after
      // catching sees a closed channel rather than an open one.
      if (closeOnRefusal) state = "closed";
      throw std::runtime_error("channel closed by peer");
    }
    ++binaryCount;
    messages.emplace_back(true, std::string(reinterpret_cast<const char*>(data), size));
    sendTimes.push_back(Clock::now());
    // The count was already raised, so inside the hook binaryCount includes this message: 1 right
    // after the first chunk.
    if (afterBinary) afterBinary();
    // The low callback is posted, not called, so it runs on the loop after sendBinary returns. The
    // weak pointer lets a post still pending after the channel is gone do nothing.
    asio::post(loop_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->low_) self->low_();
    });
  }
  // Text messages are recorded but raise neither binaryCount nor sendTimes, so refusal and pacing
  // concern binary messages only.
  void sendText(const std::string& text) override { messages.emplace_back(false, text); }
  // Only one callback is kept; a later registration replaces the earlier one.
  void onBufferedAmountLow(std::function<void()> callback) override { low_ = std::move(callback); }

  std::string state = "open";
  bool closeOnRefusal = false;  // the recipient went away, rather than the channel failing
  // -1 never refuses; 0 refuses the very first binary message.
  int refuseAfter = -1;
  int binaryCount = 0;
  std::function<void()> afterBinary;  // runs after each binary message is taken
  // Each entry pairs whether the message was binary with its bytes, in the order sent.
  std::vector<std::pair<bool, std::string>> messages;
  // One time per binary message taken, used to measure the gaps between chunks.
  std::vector<Clock::time_point> sendTimes;

 private:
  asio::io_context::executor_type loop_;
  std::function<void()> low_;
};

// Throws from the start hook so a test can see what the sender does when a transfer is refused
// before any byte goes out.
class RefusingManager : public WebRTCManager {
 public:
  using WebRTCManager::WebRTCManager;

 protected:
  void _handleStartDownloadActions(std::uint64_t) override { throw PermissionDeniedError("quota used up"); }
};

class SenderTest : public ::testing::Test {
 protected:
  // The manager's download callback calls onDownload_, which is declared after manager_ and so
  // destroyed first; resetting the manager here keeps that callback from outliving it.
  void TearDown() override { manager_.reset(); }

  // The options are taken by value, and any ICE servers in them are replaced with an empty list
  // before the manager is built.
  template <class Manager = WebRTCManager>
  void makeManager(WebRTCOptions options = {}) {
    options.iceServers = std::vector<std::string>{};
    manager_ = std::make_unique<Manager>(
        printed_.sink(),
        [this] {
          // Counts every download the manager reports, then runs the test's extra action if one
          // was set.
          ++downloads_;
          if (onDownload_) onDownload_();
        },
        options);
  }

  // The name and the pattern seed both come from the size, so two calls with the same size name
  // the same path.
  std::string writeFile(std::size_t size) {
    return dir_.file("file-" + std::to_string(size), test::patternBytes(size, static_cast<unsigned>(size))).string();
  }
  // The file as a share offers it.
  std::shared_ptr<SharedFile> shareFile(std::size_t size) { return SharedFile::open(writeFile(size)); }

  // Runs one sender on the manager's loop to its end; rethrows what it ended with.
  void runSender(const std::shared_ptr<ScriptedChannel>& channel, const std::string& peerId,
                 const std::shared_ptr<SharedFile>& file, SizeFormatter formatter) {
    // use_future turns the coroutine into a future. The 20s bound makes a hung sender fail the
    // test instead of blocking it, and get() rethrows whatever the sender ended with.
    auto done =
        asio::co_spawn(manager_->executor(), manager_->sendFile(channel, peerId, file, formatter), asio::use_future);
    // Inside a void helper, a failed ASSERT returns from the helper only, not from the calling
    // test.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }

  bool logged(const std::string& text) const { return log_.logged(text); }

  // The manager's last line before the recipient's closing line, which must be "finished" and follow
  // it: the page's notice (or the end of its wait) comes after the sender's own message.
  std::string lastLineBeforeFinished() const {
    const auto lines = printed_.lines();
    if (lines.size() < 2) return "(fewer than two lines)";
    // Matches the elapsed time as two two-digit fields, followed by a rate per second.
    const std::regex finished(R"(Recipient #\d+ \(direct, unknown\): finished, .* in \d\d:\d\d, .*/sec)");
    if (!std::regex_match(lines.back(), finished)) return "(last line not finished: " + lines.back() + ")";
    return lines[lines.size() - 2];
  }

  test::LogCapture log_;
  test::TempDir dir_{"tvx-sender"};
  test::LogLines printed_;  // the manager's own lines
  std::unique_ptr<WebRTCManager> manager_;
  std::atomic<int> downloads_{0};
  std::function<void()> onDownload_;
};

constexpr const char* CHANGED_LINE =
    "The shared file has changed since the share started, so recipients can no longer download it. Share it "
    "again to send the new version.";

// Truncates to whole bytes, so 1000.0 prints as "1000 B".
const SizeFormatter bytesText = [](double size) { return std::to_string(static_cast<long long>(size)) + " B"; };

// 600 KiB is 614400 bytes: two 262144-byte chunks cover 524288, leaving 90112 = 88*1024. 512 KiB
// splits exactly into two chunks with no empty third. A zero-byte file sends only the EOF text.
TEST_F(SenderTest, FramesTheFileInQuarterMebibyteMessagesThenEOF) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {600 * 1024, {262144, 262144, 88 * 1024}},
      {512 * 1024, {262144, 262144}},
      {1, {1}},
      {0, {}},
  };
  makeManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto file = shareFile(c.size);
    const std::string peerId = newPeerId();
    manager_->registerPeerForTesting(peerId, std::nullopt);
    // A notice that arrives before the sender waits for it ends that wait at once.
    EXPECT_EQ(manager_->notifyDownloadComplete({{"peerId", peerId}}), "OK");
    auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
    const int before = downloads_;
    runSender(channel, peerId, file, bytesText);

    std::string received;
    std::vector<std::size_t> sizes;
    // Stops before the last message, the EOF text checked below; with an empty file the loop body
    // never runs.
    for (std::size_t i = 0; i + 1 < channel->messages.size(); ++i) {
      EXPECT_TRUE(channel->messages[i].first);
      sizes.push_back(channel->messages[i].second.size());
      received += channel->messages[i].second;
    }
    EXPECT_EQ(sizes, c.chunks);
    ASSERT_FALSE(channel->messages.empty());
    EXPECT_EQ(channel->messages.back(), std::make_pair(false, std::string("EOF")));
    EXPECT_EQ(received, test::readFile(file->path()));
    EXPECT_EQ(downloads_, before + 1) << "a completed transfer, even of an empty file, counts once";
    // getCandidates throwing out_of_range for the id shows that the peer is no longer registered.
    EXPECT_THROW(manager_->getCandidates(peerId), std::out_of_range) << "the peer is removed after the transfer";
    EXPECT_FALSE(logged("Timeout waiting for browser completion signal"));
    // Only the first five characters of the peer id are shown, and the double period and trailing
    // newline belong to the expected text.
    EXPECT_EQ(lastLineBeforeFinished(),
              "Finish transfer " + std::to_string(c.size) + " B for [#" + peerId.substr(0, 5) +
                  "], please wait for the recipient to finish downloading before you close the "
                  "application..\n");
  }
}

TEST_F(SenderTest, NamesTheRecipientFromThePagesClientInfo) {
  struct Case {
    const char* name;
    std::string userAgent;
    const char* browser;
    const char* shown;
  };
  // A parsable user agent shows as name and major version. A user agent of "unknown" falls back to
  // the browser family, and one made of control sequences shows only "unknown".
  const Case cases[] = {
      {"user agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "firefox",
       "Firefox 128"},
      {"no user agent: the family", "unknown", "safari", "safari"},
      {"hostile user agent", "\x1b]0;owned\x07\x1b[2J", "unknown", "unknown"},
  };
  makeManager();
  const auto file = shareFile(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peerId = newPeerId();
    ClientInfo info;
    info.userAgent = c.userAgent;
    info.browser = c.browser;
    manager_->registerPeerForTesting(peerId, info);
    manager_->notifyDownloadComplete({{"peerId", peerId}});
    runSender(std::make_shared<ScriptedChannel>(manager_->executor()), peerId, file, bytesText);
    // The shown name is spliced into the pattern unescaped, so a case's shown text must not hold
    // regex metacharacters.
    const std::regex started(R"(Recipient #\d+ \(direct, )" + std::string(c.shown) + R"(\): started, 1000 B)");
    const auto lines = printed_.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_match(line, started);
    })) << ::testing::PrintToString(lines);
  }
}

TEST_F(SenderTest, PausesAfterEachChunkOnlyForALocalChromiumRecipient) {
  struct Case {
    const char* browser;
    bool local;
    bool pauses;
  };
  // Pausing is expected only for a local chrome or edge recipient; local firefox and remote chrome
  // send back to back.
  const Case cases[] = {
      {"chrome", true, true}, {"edge", true, true}, {"firefox", true, false}, {"chrome", false, false}};
  makeManager();
  // Five full chunks give four gaps between sends.
  const auto file = shareFile(5 * 262144);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.browser) + (c.local ? " local" : " remote"));
    const std::string peerId = newPeerId();
    ClientInfo info;
    info.browser = c.browser;
    info.isLocalConnection = c.local;
    manager_->registerPeerForTesting(peerId, info);
    manager_->notifyDownloadComplete({{"peerId", peerId}});
    auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
    runSender(channel, peerId, file, bytesText);
    ASSERT_EQ(channel->sendTimes.size(), 5u);
    // Only the shortest gap is compared. For a pausing case every gap must then be at least 47ms,
    // and for a non-pausing case at least one gap must be under 40ms.
    auto shortest = Clock::duration::max();
    for (std::size_t i = 1; i < channel->sendTimes.size(); ++i)
      shortest = std::min(shortest, channel->sendTimes[i] - channel->sendTimes[i - 1]);
    if (c.pauses)
      EXPECT_GE(shortest, 47ms);
    else
      EXPECT_LT(shortest, 40ms);
  }
}

TEST_F(SenderTest, FailureMidwaySendsErrorRemovesThePeerAndCountsNothing) {
  makeManager();
  // Four chunks; with refuseAfter 2, two are taken, 524288 of 1048576 bytes, which is the 50% in
  // both expected lines.
  const auto file = shareFile(4 * 262144);
  // The sharer reads whether the recipient went away or the transfer failed, and how far it got.
  const std::pair<bool, const char*> cases[] = {
      {false, R"(Recipient #\d+ \(direct, unknown\): failed at 50%: channel closed by peer)"},
      {true, R"(Recipient #\d+ \(direct, unknown\): cancelled at 50%)"},
  };
  for (const auto& [recipientLeft, endLine] : cases) {
    SCOPED_TRACE(recipientLeft);
    const std::string peerId = newPeerId();
    manager_->registerPeerForTesting(peerId, std::nullopt);
    auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
    channel->refuseAfter = 2;
    // Decides whether the sharer's line reads "failed at ... : reason" or "cancelled at ...".
    channel->closeOnRefusal = recipientLeft;
    runSender(channel, peerId, file, bytesText);
    // Two binary chunks, then the ERROR text: the refused third chunk is not recorded.
    ASSERT_EQ(channel->messages.size(), 3u);
    EXPECT_EQ(channel->messages.back(), std::make_pair(false, std::string("ERROR")));
    // No notice was sent and nothing completed, so the counter stays 0 across both cases.
    EXPECT_EQ(downloads_, 0);
    EXPECT_EQ(manager_->peerCount(), 0u);
    EXPECT_TRUE(logged("Error sending file: channel closed by peer"));
    EXPECT_TRUE(std::regex_match(printed_.lines().back(), std::regex(endLine))) << printed_.lines().back();
  }
}

TEST_F(SenderTest, MissingFileIsAnErrorNotADownload) {
  test::PrintCapture capture;
  makeManager();
  const std::string peerId = newPeerId();
  manager_->registerPeerForTesting(peerId, std::nullopt);
  auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
  const auto file = shareFile(10);
  // The file was opened as a share before its removal, so the sender meets the missing file only
  // when it starts.
  std::filesystem::remove(file->path());
  runSender(channel, peerId, file, bytesText);
  // Only the ERROR text is sent, with no binary message before it.
  ASSERT_EQ(channel->messages.size(), 1u);
  EXPECT_EQ(channel->messages.back().second, "ERROR");
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(manager_->peerCount(), 0u);
}

// The page was offered one version of the file, with its size: a file edited, grown or replaced
// since, before or during the transfer, sends nothing beyond that size and nothing of the new
// bytes; the page gets "ERROR" (and then the relayed download, which refuses the changed file too)
// and the sharer one line.
TEST_F(SenderTest, FileChangedSinceTheOfferSendsNothingOfTheNewVersion) {
  const std::size_t size = 3 * 262144;
  const auto append = [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "grown"; };
  // Writes size+100 bytes under a sibling name, then renames it over the path, so the path names a
  // new file while an already opened one keeps the old bytes.
  const auto replace = [](const fs::path& p) {
    test::writeFile(p.string() + ".new", test::patternBytes(size + 100, 77));
    fs::rename(p.string() + ".new", p);
  };
  // Overwrites the first bytes in place and moves the write time forward one second, so the size
  // is unchanged and only content and time differ.
  const auto rewrite = [](const fs::path& p) {
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "NEW BYTES";
    fs::last_write_time(p, fs::last_write_time(p) + 1s);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    int afterMessages;  // the edit comes after this many binary messages
    std::size_t expectSent;
  };
  // Edits before sending let nothing through. After one chunk, an append or rewrite stops the
  // transfer at 262144 bytes, while a replace still sends all 786432 from the file already open.
  const Case cases[] = {
      {"grown before", append, 0, 0},           {"replaced before", replace, 0, 0},
      {"rewritten before", rewrite, 0, 0},      {"grown during", append, 1, 262144},
      {"rewritten during", rewrite, 1, 262144}, {"replaced during", replace, 1, size},
  };
  makeManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrintCapture capture;
    const auto file = shareFile(size);
    const std::string original = test::readFile(file->path());
    const std::string peerId = newPeerId();
    manager_->registerPeerForTesting(peerId, std::nullopt);
    manager_->notifyDownloadComplete({{"peerId", peerId}});
    auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
    if (c.afterMessages == 0) {
      c.edit(file->path());
    } else {
      // The lambda captures channel and the case by reference; both outlive runSender, which is
      // the only place the hook runs.
      channel->afterBinary = [&] {
        if (channel->binaryCount == c.afterMessages) c.edit(file->path());
      };
    }
    const int before = downloads_;
    runSender(channel, peerId, file, bytesText);
    std::string received;
    for (const auto& [binary, bytes] : channel->messages)
      if (binary) received += bytes;
    EXPECT_EQ(received.size(), c.expectSent);
    // Comparing with the prefix of the original shows that none of the new bytes got out, whatever
    // length was sent.
    EXPECT_EQ(received, original.substr(0, received.size())) << "only bytes of the version offered";
    if (received.size() < size) {
      EXPECT_EQ(channel->messages.back(), std::make_pair(false, std::string("ERROR")));
      EXPECT_EQ(downloads_, before);
    } else {
      // The file opened is what is sent: a file replaced at its path midway still arrives whole.
      EXPECT_EQ(channel->messages.back(), std::make_pair(false, std::string("EOF")));
    }
    // The sharer's line is counted only when the edit came before sending.
    if (c.afterMessages == 0) {
      EXPECT_EQ(capture.count(CHANGED_LINE), 1) << capture.text();
    }
  }
}

TEST_F(SenderTest, RefusedByTheStartHookSendsNothingAndKeepsThePeer) {
  makeManager<RefusingManager>();
  const auto file = shareFile(1000);
  const std::string peerId = newPeerId();
  manager_->registerPeerForTesting(peerId, std::nullopt);
  auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
  // runSender's get() rethrows the hook's PermissionDeniedError unchanged.
  EXPECT_THROW(runSender(channel, peerId, file, bytesText), PermissionDeniedError);
  EXPECT_TRUE(channel->messages.empty());
  // Unlike a failed transfer, a refused start keeps the peer registered.
  EXPECT_EQ(manager_->peerCount(), 1u);
  EXPECT_TRUE(logged("File transfer validation failed: quota used up"));
}

TEST_F(SenderTest, WithoutANoticeTheWaitEndsAndTheDownloadStillCounts) {
  WebRTCOptions options;
  // No notice is sent, so the sender's wait for the page runs the full 200ms and then times out.
  options.completionWait = 200ms;
  makeManager(options);
  const auto file = shareFile(1000);
  const std::string peerId = newPeerId();
  manager_->registerPeerForTesting(peerId, std::nullopt);
  auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
  // With no formatter given, 1000 bytes show as "0.00 MB" in the finish line.
  runSender(channel, peerId, file, nullptr);
  EXPECT_EQ(downloads_, 1);
  EXPECT_TRUE(logged("Timeout waiting for browser completion signal for peer " + peerId));
  EXPECT_NE(lastLineBeforeFinished().find("Finish transfer 0.00 MB for [#"), std::string::npos)
      << lastLineBeforeFinished();
}

TEST_F(SenderTest, PeerClosedBeforeTheChannelOpensEndsTheSender) {
  makeManager();
  const std::string peerId = newPeerId();
  manager_->registerPeerForTesting(peerId, std::nullopt);
  auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
  // A channel still "connecting" makes the sender wait, which the 200ms timeout below confirms.
  channel->state = "connecting";
  auto done = asio::co_spawn(manager_->executor(), manager_->sendFile(channel, peerId, shareFile(10), nullptr),
                             asio::use_future);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the sender waits for the channel";
  // Closing removes the peer while the sender waits, and the sender then ends with "Invalid peer:
  // <id>".
  manager_->closeWebRTC();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  try {
    done.get();
    FAIL() << "expected the sender to end with an error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid peer: " + peerId);
  }
}

TEST_F(SenderTest, LastDownloadClosingThePeersFromTheLoopDoesNotWaitForItself) {
  makeManager();
  // closeWebRTC is called from inside the download callback while the sender is still running.
  onDownload_ = [this] { manager_->closeWebRTC(); };
  // A second peer is registered so there is still a peer left to close after the sender removes
  // its own.
  const std::string other = newPeerId();
  manager_->registerPeerForTesting(other, std::nullopt);
  const std::string peerId = newPeerId();
  manager_->registerPeerForTesting(peerId, std::nullopt);
  manager_->notifyDownloadComplete({{"peerId", peerId}});
  auto channel = std::make_shared<ScriptedChannel>(manager_->executor());
  runSender(channel, peerId, shareFile(100), nullptr);
  EXPECT_EQ(downloads_, 1);
  // Polls every 20ms for up to 2s, because the close takes effect only after the sender's step
  // returns.
  test::eventually([&] { return manager_->peerCount() == 0; }, 2s, 20ms);
  EXPECT_EQ(manager_->peerCount(), 0u) << "the close ran on the loop once it was free";
  EXPECT_FALSE(logged("Error closing WebRTC connections"));
  EXPECT_FALSE(logged("Error in runAsync"));
}

// An add-on hooks the manager the way it hooks the download handler: with layers around a kind.
TEST_F(SenderTest, RunTimeLayersWrapTheHooksOfTheKindBelowInOrder) {
  std::vector<std::string> calls;
  WebRTCHookLayer inner;
  inner.start = [&](WebRTCManager&, std::uint64_t size, const std::function<void(std::uint64_t)>& base) {
    calls.push_back("inner start " + std::to_string(size));
    base(size);
  };
  inner.exception = [&](WebRTCManager&, const std::exception& error,
                        const std::function<void(const std::exception&)>& base) {
    calls.push_back(std::string("inner failure: ") + error.what());
    base(error);
  };
  WebRTCHookLayer outer;
  outer.setup = [&](WebRTCManager&) { calls.push_back("outer setup"); };
  outer.start = [&](WebRTCManager&, std::uint64_t size, const std::function<void(std::uint64_t)>& base) {
    calls.push_back("outer start");
    base(size);
  };
  outer.post = [&](WebRTCManager&, std::uint64_t sent, const std::function<void(std::uint64_t)>& base) {
    calls.push_back("outer post " + std::to_string(sent));
    base(sent);
  };
  const WebRTCManagerClass plain = [](LoggerCallback print,
                                      DownloadCallback counted) -> std::shared_ptr<WebRTCManagerInterface> {
    WebRTCOptions options;
    options.iceServers = std::vector<std::string>{};
    return std::make_shared<WebRTCManager>(std::move(print), std::move(counted), options);
  };
  int downloads = 0;
  const auto made = deriveWebRTCManagerClass(deriveWebRTCManagerClass(plain, inner), outer)(
      [](const std::string&) {}, [&downloads] { ++downloads; });
  // The reference dynamic_cast throws if the derived kind made something other than a
  // WebRTCManager.
  auto& manager = dynamic_cast<WebRTCManager&>(*made);
  const auto send = [&](const std::shared_ptr<ScriptedChannel>& channel, std::uint64_t size) {
    const std::string peerId = newPeerId();
    manager.registerPeerForTesting(peerId, std::nullopt);
    manager.notifyDownloadComplete({{"peerId", peerId}});
    auto done = asio::co_spawn(manager.executor(), manager.sendFile(channel, peerId, shareFile(size), nullptr),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  };

  send(std::make_shared<ScriptedChannel>(manager.executor()), 100);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer setup", "outer start", "inner start 100", "outer post 100"}));
  EXPECT_EQ(downloads, 1) << "the layers called the base, which counts";

  calls.clear();
  auto refusing = std::make_shared<ScriptedChannel>(manager.executor());
  // 0 refuses the first chunk, so the transfer fails before any byte goes out.
  refusing->refuseAfter = 0;
  send(refusing, 100);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"outer start", "inner start 100", "inner failure: channel closed by peer"}));
  // The failed transfer adds nothing, so the count stays at 1 from the first send.
  EXPECT_EQ(downloads, 1);

  const WebRTCManagerClass none = [](LoggerCallback, DownloadCallback) -> std::shared_ptr<WebRTCManagerInterface> {
    return nullptr;
  };
  // A kind that makes no manager (the module is missing) still makes none: the share goes on
  // without direct transfers.
  EXPECT_EQ(deriveWebRTCManagerClass(none, outer)({}, {}), nullptr);
}

// The end of gathering and the last candidates reach the manager from different threads.
TEST(CandidateQueue, ALateCandidateStillComesBeforeTheEndMarker) {
  struct Probe : WebRTCManager {
    using WebRTCManager::queueCandidate;
    using WebRTCManager::WebRTCManager;
  };
  WebRTCOptions options;
  options.iceServers = std::vector<std::string>{};
  // The download callback is empty; this test only queues and polls candidates.
  Probe manager([](const std::string&) {}, {}, options);
  manager.registerPeerForTesting("p", std::nullopt);
  const auto candidate = [](const char* line) { return nlohmann::ordered_json{{"candidate", line}}; };
  manager.queueCandidate("p", candidate("candidate:1 1 UDP 1 127.0.0.1 1 typ host"));
  manager.queueCandidate("p", candidate("end-of-candidates"));
  manager.queueCandidate("p", candidate("candidate:2 1 UDP 1 127.0.0.1 2 typ host"));
  manager.queueCandidate("p", candidate("end-of-candidates"));
  std::vector<std::string> polled;
  while (auto next = manager.getCandidates("p")) polled.push_back((*next)["candidate"]);
  EXPECT_EQ(polled, (std::vector<std::string>{"candidate:1 1 UDP 1 127.0.0.1 1 typ host",
                                              "candidate:2 1 UDP 1 127.0.0.1 2 typ host", "end-of-candidates"}));
  // A candidate queued after the end marker was polled is still returned, and an empty queue then
  // yields nullopt.
  manager.queueCandidate("p", candidate("candidate:3 1 UDP 1 127.0.0.1 3 typ host"));
  EXPECT_EQ((*manager.getCandidates("p"))["candidate"], "candidate:3 1 UDP 1 127.0.0.1 3 typ host");
  EXPECT_EQ(manager.getCandidates("p"), std::nullopt);
}

}  // namespace
}  // namespace tvx
