// The manager against a second webrtcbin playing the browser, on loopback, in this process.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/SharedFile.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/Signalling.h"
#include "webrtc/ThreadPlacement.h"
#include "webrtc/WebRTCManager.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

// The recipient: its own loop thread and a webrtcbin that answers and collects the messages.
class Recipient {
 public:
  // Members start in declaration order, so io_ and the work guard exist before the thread calls
  // run(). The guard keeps run() from returning while no work is queued.
  Recipient() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Recipient() {
    // The peer connection is closed on its own loop before the guard is released and the loop
    // stopped, so the closing work finishes before the thread is joined.
    run<int>([this]() -> asio::awaitable<int> {
      if (pc_) pc_->close();
      co_return 0;
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class T>
  T run(std::function<asio::awaitable<T>()> operation) {
    // The operation runs on the recipient's loop thread, and the future returns its result or
    // rethrows its exception here. Waiting at most 20 seconds turns a hung loop into an error.
    auto future = asio::co_spawn(io_, operation, asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("recipient loop stuck");
    return future.get();
  }

  std::string answer(const std::string& offer) {
    return run<std::string>([this, offer]() -> asio::awaitable<std::string> {
      PeerConnectionConfig config;
      // Only the loopback address is used, the same as for the sender, so the connection forms on
      // 127.0.0.1.
      config.localAddresses = {"127.0.0.1"};
      PeerConnectionEvents events;
      // Candidates are gathered on the loop thread but read by the test thread through
      // takeCandidates, so both sides lock mutex_.
      events.onIceCandidate = [this](unsigned index, const std::string& line) {
        std::lock_guard lock(mutex_);
        candidates_.emplace_back(index, line);
      };
      events.onDataChannel = [this](const std::string& label, std::shared_ptr<DataChannel> channel) {
        auto wrapped = std::static_pointer_cast<WebRTCDataChannel>(channel);
        std::lock_guard lock(mutex_);
        label_ = label;
        channel_ = wrapped;
        // Binary messages are the file's pieces: they are appended in arrival order and their
        // sizes are kept. Text messages such as the closing EOF are listed apart, and each arrival
        // wakes waitForText.
        wrapped->onMessage([this](bool binary, std::string data) {
          std::lock_guard inner(mutex_);
          if (binary) {
            data_ += data;
            sizes_.push_back(data.size());
          } else {
            texts_.push_back(data);
          }
          changed_.notify_all();
        });
      };
      pc_ = PeerConnection::create(io_.get_executor(), config, std::move(events), "");
      co_await pc_->setRemoteDescription("offer", offer);
      // The answer is made only after the offer has been set as the remote description. It is
      // given CHUNK_SIZE, the same bound the transfer test checks received pieces against.
      co_return co_await pc_->createAnswer(CHUNK_SIZE);
    });
  }

  void addRemoteCandidate(unsigned index, const std::string& line) {
    run<int>([this, index, line]() -> asio::awaitable<int> {
      pc_->addIceCandidate(index, line);
      co_return 0;
    });
  }

  std::vector<std::pair<unsigned, std::string>> takeCandidates() {
    std::lock_guard lock(mutex_);
    // Taking the candidates empties the list, so each one is forwarded to the sender once.
    return std::exchange(candidates_, {});
  }

  bool waitForText(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so this returns true at once if a text has already
    // arrived. It returns false only when none comes within the limit.
    return changed_.wait_for(lock, limit, [this] { return !texts_.empty(); });
  }

  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::string label() {
    std::lock_guard lock(mutex_);
    return label_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::shared_ptr<WebRTCDataChannel> channel_;
  std::string label_;
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> texts_;
};

class PeerTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { makeManager(); }
  void TearDown() override { manager_.reset(); }

  void makeManager(WebRTCOptions options = {}) {
    // With no ICE servers and only the loopback address, every candidate is a host candidate on
    // 127.0.0.1.
    options.iceServers = std::vector<std::string>{};
    options.localAddresses = {"127.0.0.1"};
    // The old manager is destroyed before the new one is built, so its peers close first.
    manager_.reset();
    // The second callback counts completed downloads, which the tests read after
    // notifyDownloadComplete.
    manager_ = std::make_unique<WebRTCManager>([](const std::string&) {}, [this] { ++downloads_; }, options);
  }

  bool logged(const std::string& text) const { return log_.logged(text); }

  // Each call opens the file afresh and makes a new peer with its own id.
  nlohmann::ordered_json offer() { return manager_->createOffer(SharedFile::open(path_), nullptr, ""); }

  // Answers the offer with the recipient and trades candidates until the sender's closing text
  // arrives (or a minute passes). Returns the peer id.
  std::string connect(Recipient& recipient) {
    const auto made = offer();
    const std::string peerId = made["peerId"];
    const std::string answer = recipient.answer(made["sdp"]);
    EXPECT_EQ(manager_->setAnswer({{"peerId", peerId},
                                   {"type", "answer"},
                                   {"sdp", answer},
                                   {"clientInfo", {{"browser", "firefox"}, {"isLocalConnection", true}}}}),
              "OK");
    // A candidate line must read candidate:, then foundation, component, protocol, priority,
    // address, port, "typ" and a type, with nothing after the type.
    const std::regex candidateForm(R"(^candidate:\S+ \d+ \S+ \d+ \S+ \d+ typ \S+$)");
    bool senderDone = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Each pass waits up to 20 ms for the sender's text and then moves candidates both ways. The
    // loop ends when a text arrives or the minute is up.
    while (!recipient.waitForText(20ms) && std::chrono::steady_clock::now() < deadline) {
      if (!senderDone) {
        // Sender candidates are taken one per poll until none is waiting. The end marker, a
        // message holding only the candidate key, stops all further polling of the sender.
        while (auto candidate = manager_->getCandidates(peerId)) {
          const std::string line = (*candidate)["candidate"];
          if (line == "end-of-candidates") {
            EXPECT_EQ(candidate->size(), 1u);
            senderDone = true;
            break;
          }
          EXPECT_TRUE(std::regex_match(line, candidateForm)) << line;
          recipient.addRemoteCandidate((*candidate)["sdpMLineIndex"].get<unsigned>(), line);
        }
      }
      // The recipient's candidates go to the manager with their m-line index, and each one must be
      // accepted.
      for (const auto& [index, line] : recipient.takeCandidates())
        EXPECT_EQ(manager_->addCandidate({{"peerId", peerId}, {"candidate", line}, {"sdpMLineIndex", index}}), "OK");
    }
    return peerId;
  }

  // log_ is declared first, so it is in place before anything the fixture makes can log, and
  // logged() searches it.
  test::LogCapture log_;
  test::TempDir dir_{"tvx-peer"};
  std::string content_ = test::patternBytes(3 * 1024 * 1024 + 12345);
  // dir_ and content_ are declared earlier, so both exist when path_ writes the content into the
  // temporary folder.
  std::filesystem::path path_ = dir_.file("data.bin", content_);
  std::unique_ptr<WebRTCManager> manager_;
  std::atomic<int> downloads_{0};
};

TEST_F(PeerTransferTest, OfferCarriesTheDataChannelAndTheMessageSize) {
  const auto made = offer();
  const std::string sdp = made["sdp"];
  EXPECT_EQ(made["type"], "offer");
  EXPECT_NE(sdp.find("m=application"), std::string::npos);
  // 262144 bytes, or 256 KiB, is the largest message size the offer advertises.
  EXPECT_NE(sdp.find("a=max-message-size:262144"), std::string::npos);
}

TEST_F(PeerTransferTest, SendsTheFileByteIdenticalOverTheDataChannel) {
  Recipient recipient;
  const std::string peerId = connect(recipient);
  ASSERT_TRUE(recipient.waitForText(30s)) << "no EOF from the sender";
  EXPECT_EQ(recipient.label(), "filetransfer");
  EXPECT_EQ(recipient.texts(), std::vector<std::string>{"EOF"});
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two multi-megabyte strings;
  // the message gives the sizes instead.
  EXPECT_TRUE(recipient.data() == content_) << "received " << recipient.data().size() << " of " << content_.size();
  // webrtcbin hands a large message over in pieces on the receiving side, so only the bound holds here.
  for (auto size : recipient.sizes()) EXPECT_LE(size, CHUNK_SIZE);

  // Completion finishes the peer: the download callback runs once, the peer is forgotten, and a
  // second notice for it returns "skip".
  EXPECT_EQ(manager_->notifyDownloadComplete({{"peerId", peerId}}), "OK");
  test::eventually([this] { return downloads_ != 0; }, 5s, 20ms);
  EXPECT_EQ(downloads_, 1);
  EXPECT_THROW(manager_->getCandidates(peerId), std::out_of_range);
  EXPECT_EQ(manager_->notifyDownloadComplete({{"peerId", peerId}}), "skip") << "a finished peer is unknown";
}

TEST_F(PeerTransferTest, GatheringEndsWithOneMarkerAndThenNothing) {
  const std::string peerId = offer()["peerId"];
  // Candidates come one at a time: a poll takes the next one or waits.
  const bool ended = test::eventually(
      [&] {
        // Each poll takes at most one candidate, so polling goes on until the end marker comes up.
        // After the marker the peer gives nothing more.
        const auto candidate = manager_->getCandidates(peerId);
        return candidate && (*candidate)["candidate"] == "end-of-candidates";
      },
      10s, 20ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(manager_->getCandidates(peerId), std::nullopt);
}

TEST_F(PeerTransferTest, SignallingMessagesForUnknownPeersOrWithoutContentAreSkipped) {
  const std::string peerId = offer()["peerId"];
  struct Case {
    const char* operation;
    nlohmann::json body;
    const char* expected;
  };
  // Missing or unknown peer ids, a blank, padded or missing candidate text, and completions
  // without a known peer are all skipped. A well-formed candidate for a peer still waiting for its
  // answer returns "OK".
  const Case cases[] = {
      {"answer", nlohmann::json::object(), "skip"},
      {"answer", {{"peerId", "0123"}, {"type", "answer"}, {"sdp", "v=0"}}, "skip"},
      {"candidate", nlohmann::json::object(), "skip"},
      {"candidate", {{"peerId", "0123"}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}}, "skip"},
      {"candidate", {{"peerId", peerId}, {"candidate", " end-of-candidates "}}, "skip"},
      {"candidate", {{"peerId", peerId}, {"candidate", ""}}, "skip"},
      {"candidate", {{"peerId", peerId}}, "skip"},
      // Before the answer the candidate has nowhere to go: accepted and dropped with a warning.
      {"candidate",
       {{"peerId", peerId}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}, {"sdpMLineIndex", 0}},
       "OK"},
      {"complete", nlohmann::json::object(), "skip"},
      {"complete", {{"peerId", "0123"}}, "skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.body.dump());
    const std::string op = c.operation;
    const std::string result = op == "answer"      ? manager_->setAnswer(c.body)
                               : op == "candidate" ? manager_->addCandidate(c.body)
                                                   : manager_->notifyDownloadComplete(c.body);
    EXPECT_EQ(result, c.expected);
  }
  // The dropped candidate and the unknown peer each leave a log line.
  EXPECT_TRUE(logged("Dropping a candidate for peer " + peerId));
  EXPECT_TRUE(logged("addCandidate: Unknown peerId: 0123"));
  // A known peer whose answer lacks an sdp is an error rather than a skip.
  EXPECT_THROW(manager_->setAnswer({{"peerId", peerId}, {"type", "answer"}}), std::invalid_argument);
  try {
    manager_->getCandidates("0123");
    FAIL() << "expected Unknown peer";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown peer");
  }
}

TEST_F(PeerTransferTest, EachOfferIsANewPeerAndCloseForgetsThemAll) {
  const std::string first = offer()["peerId"];
  const std::string second = offer()["peerId"];
  EXPECT_NE(first, second);
  EXPECT_EQ(manager_->peerCount(), 2u);
  // closeWebRTC forgets every peer, so later calls for either id act as for unknown peers. A
  // second close with nothing left logs no error.
  manager_->closeWebRTC();
  EXPECT_EQ(manager_->peerCount(), 0u);
  EXPECT_THROW(manager_->getCandidates(first), std::out_of_range);
  EXPECT_EQ(manager_->notifyDownloadComplete({{"peerId", second}}), "skip");
  manager_->closeWebRTC();  // again, with nothing left
  EXPECT_FALSE(logged("Error closing WebRTC connections"));
}

TEST_F(PeerTransferTest, RunAsyncRefusesTheLoopThreadAndReportsTimeouts) {
  auto onLoop = asio::co_spawn(
      manager_->executor(),
      [this]() -> asio::awaitable<bool> {
        try {
          // Called from a coroutine on the manager's own executor, setAnswer must throw
          // std::logic_error instead of running, and the coroutine then reports true.
          manager_->setAnswer({});
        } catch (const std::logic_error&) {
          co_return true;
        }
        co_return false;
      },
      asio::use_future);
  EXPECT_TRUE(onLoop.get());

  // The operation waits two seconds but runAsync allows only 100 ms, so it gives up with
  // std::runtime_error and logs the error.
  EXPECT_THROW(manager_->runAsync<int>(
                   [this]() -> asio::awaitable<int> {
                     asio::steady_timer timer(manager_->executor(), 2s);
                     co_await timer.async_wait(asio::use_awaitable);
                     co_return 1;
                   },
                   100ms),
               std::runtime_error);
  EXPECT_TRUE(logged("Error in runAsync"));
}

// The threads of this process kept on one CPU in the batch class, by CPU.
std::map<int, int> placedThreads() {
  std::map<int, int> byCpu;
  // Each entry of /proc/self/task is one thread of this process, named by its id.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    cpu_set_t set;
    CPU_ZERO(&set);
    // Threads outside SCHED_BATCH are skipped, and so are threads whose affinity cannot be read. A
    // thread that has exited makes sched_getscheduler return -1, which is not SCHED_BATCH, so it
    // is skipped too.
    if (sched_getscheduler(tid) != SCHED_BATCH || sched_getaffinity(tid, sizeof set, &set) != 0) continue;
    // Only threads bound to exactly one CPU count as placed; a thread allowed on several CPUs is
    // left to the scheduler.
    if (CPU_COUNT(&set) != 1) continue;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) ++byCpu[cpu];
  }
  return byCpu;
}

TEST_F(PeerTransferTest, StreamingThreadsShareOneCoreWhileConnectedAndAreReleasedAfterwards) {
  // With fewer than two allowed CPUs every thread sits on one CPU anyway, so placed and unplaced
  // threads cannot be told apart.
  if (allowedCpus().size() < 2) GTEST_SKIP() << "one CPU: nothing to place";
  for (const bool oneCore : {true, false}) {
    SCOPED_TRACE(oneCore ? "one core per connection" : "placed by the scheduler");
    WebRTCOptions options;
    options.oneCorePerConnection = oneCore;
    makeManager(options);
    Recipient recipient;
    connect(recipient);
    ASSERT_TRUE(recipient.waitForText(30s)) << "no EOF from the sender";
    EXPECT_TRUE(recipient.data() == content_);
    // The sender waits for the page's completion notice: its pipeline is still running.
    const auto placed = placedThreads();
    if (oneCore) {
      // With one core per connection, all placed threads share a single CPU, and at least three of
      // them sit there. Without that option no thread is placed at all.
      ASSERT_EQ(placed.size(), 1u) << "the sender's threads are spread over several CPUs";
      EXPECT_GE(placed.begin()->second, 3) << "SCTP, DTLS and ICE threads";
    } else {
      EXPECT_TRUE(placed.empty());
    }
    manager_.reset();
    // Destroying the manager has to undo the placement; otherwise pooled threads would keep it
    // when reused.
    EXPECT_TRUE(placedThreads().empty()) << "streaming threads went back to their pool still placed";
  }
}

// Threads and open files of this process.
struct Usage {
  int threads = 0;
  int files = 0;
};

Usage usage() {
  auto count = [](const char* folder) {
    int entries = 0;
    // Listing /proc/self/fd opens a descriptor that appears in its own listing. Every measurement
    // does this, so comparisons between measurements are unaffected.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    return entries;
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

TEST_F(PeerTransferTest, OffersWhoseBrowserNeverComesAreClosedAndGiveTheirThreadsAndFilesBack) {
  WebRTCOptions options;
  options.connectLimit = 300ms;
  options.maxWaitingOffers = 8;
  makeManager(options);
  // GStreamer keeps its plugins, task pool and SCTP stack once they have been used.
  offer();
  ASSERT_TRUE(test::eventually([this] { return manager_->peerCount() == 0; }, 10s, 50ms));
  const Usage before = usage();

  int made = 0;
  int refused = 0;
  // Two hundred offers must be made. Whenever the manager already holds its cap of 8 waiting
  // offers, a new one is refused with a retry delay, and the loop waits 50 ms before trying again.
  while (made < 200) {
    try {
      offer();
      ++made;
    } catch (const OfferLimitReached& e) {
      ++refused;
      EXPECT_GE(e.retryAfter, 1s);
      // While refusing offers, the manager never holds more peers than maxWaitingOffers.
      EXPECT_LE(manager_->peerCount(), options.maxWaitingOffers);
      std::this_thread::sleep_for(50ms);
    }
  }
  // At least one refusal shows that the cap was actually reached.
  EXPECT_GT(refused, 0);
  // Once every offer has expired, the thread and descriptor counts must fall back to the baseline
  // or below within a minute.
  EXPECT_TRUE(test::eventually(
      [&] {
        const Usage now = usage();
        return manager_->peerCount() == 0 && now.threads <= before.threads && now.files <= before.files;
      },
      60s, 50ms))
      << "threads " << usage().threads << " (" << before.threads << " before), files " << usage().files << " ("
      << before.files << " before), peers " << manager_->peerCount();

  // And a browser that does come still gets the file (given time to connect).
  makeManager();
  Recipient recipient;
  connect(recipient);
  ASSERT_TRUE(recipient.waitForText(30s)) << "no EOF from the sender";
  EXPECT_EQ(recipient.texts(), std::vector<std::string>{"EOF"});
  EXPECT_TRUE(recipient.data() == content_);
}

}  // namespace
}  // namespace tvx
