// The sharer's side of the direct browser transfer: one event-loop thread per manager on which
// every peer connection is created, negotiated and fed with the file (FileSender).
// Threads: the WebRTCManagerInterface calls come from connection threads and wait for the loop;
// the *Async operations, sendFile and the hooks run on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/Kernel.h"
#include "core/Progress.h"
#include "net/LoopThread.h"
#include "server/HookLayer.h"
#include "server/Server.h"
#include "webrtc/ClientInfo.h"
#include "webrtc/Signalling.h"

namespace tvx {

namespace asio = boost::asio;

inline constexpr std::uint64_t CHUNK_SIZE = 256 * 1024;
inline constexpr std::chrono::milliseconds RUN_ASYNC_LIMIT{15000};
inline constexpr std::chrono::milliseconds CLOSE_LIMIT{5000};

// The part of a data channel that the sender uses. Every call happens on the manager's loop.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // "connecting", "open", "closing" or "closed".
  virtual std::string readyState() const = 0;
  // Each throws when the channel refuses the message (closed, too large).
  virtual void sendBinary(const std::uint8_t* data, std::size_t size) = 0;
  virtual void sendText(const std::string& text) = 0;
  // Called on the loop each time the buffered amount falls to the low threshold (0), and once
  // when the channel closes, so that a sender waiting for room finds out at once.
  virtual void onBufferedAmountLow(std::function<void()> callback) = 0;
};

// A one-shot event that any thread may set and that a task on the loop may wait for with a limit,
// without holding the loop.
class CompletionEvent {
 public:
  explicit CompletionEvent(asio::io_context::executor_type executor) : executor_(executor) {}
  void set();
  bool isSet() const;
  // True when the event was set before the limit ran out.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

 private:
  asio::io_context::executor_type executor_;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::set<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Limits and addresses of the peer connections; the defaults are what a share uses.
struct WebRTCOptions {
  // "stun:host:port" URLs; empty: the settings' list. The WebRTC stack takes only the first.
  std::optional<std::vector<std::string>> iceServers;
  // Local addresses offered as host candidates; empty: every interface address, loopback included.
  std::vector<std::string> localAddresses;
  // Longest wait for the page's completion notice, and the pause without a completion event.
  std::chrono::milliseconds completionWait{30000};
  std::chrono::milliseconds noEventPause{5000};
  // An offer whose browser has not opened the data channel this long after the offer is closed,
  // and at most this many such offers wait at once: every peer holds threads and sockets.
  std::chrono::milliseconds connectLimit{30000};
  std::size_t maxWaitingOffers = 8;
  // Each connection's streaming threads stay on one core, the connections taking the cores in
  // turn (see ThreadPlacement.h); off, the scheduler places them.
  bool oneCorePerConnection = true;
};

class PeerConnection;
class FileSender;
class WebRTCManager;

// A layer of a run-time derived manager kind (deriveWebRTCManagerClass), the same form as a
// download handler's layer.
using WebRTCHookLayer = HookLayer<WebRTCManager>;

class WebRTCManager : public WebRTCManagerInterface, public DownloadHooks<WebRTCManager> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WebRTCManager(LoggerCallback loggerCallback = {}, DownloadCallback downloadCallback = {},
                         WebRTCOptions options = {});
  ~WebRTCManager() override;
  WebRTCManager(const WebRTCManager&) = delete;
  WebRTCManager& operator=(const WebRTCManager&) = delete;

  // Runs the operation on the loop and waits for its result up to the limit. Never on the loop itself.
  template <class T>
  T runAsync(std::function<asio::awaitable<T>()> operation, std::chrono::milliseconds limit = RUN_ASYNC_LIMIT);

  // The asynchronous operations, on the loop. createOfferAsync throws OfferLimitReached while
  // maxWaitingOffers offers wait for their browsers.
  asio::awaitable<nlohmann::ordered_json> createOfferAsync(std::shared_ptr<const SharedFile> file,
                                                           SizeFormatter sizeFormatter, std::string browserHint);
  asio::awaitable<std::string> setAnswerAsync(AnswerMessage answer);
  asio::awaitable<std::string> addCandidateAsync(CandidateMessage candidate);
  asio::awaitable<std::string> notifyDownloadCompleteAsync(CompletionMessage notification);
  asio::awaitable<void> sendFile(std::shared_ptr<DataChannel> channel, std::string peerId,
                                 std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter);
  asio::awaitable<void> shutdownWebRTC();

  // WebRTCManagerInterface: the same operations through runAsync.
  nlohmann::ordered_json createOffer(std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter,
                                     const std::string& browserHint) override;
  std::string setAnswer(const nlohmann::json& answer) override;
  std::string addCandidate(const nlohmann::json& candidate) override;
  std::string notifyDownloadComplete(const nlohmann::json& notification) override;
  std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId) override;
  void closeWebRTC() override;

  bool isLoopThread() const { return loop_.isLoopThread(); }
  asio::io_context::executor_type executor() { return loop_.executor(); }
  std::size_t peerCount() const;

  // Lets a test put a sender to work on a channel of its own: registers the peer as createOffer
  // would, without a peer connection.
  void registerPeerForTesting(const std::string& peerId, std::optional<ClientInfo> clientInfo);

 protected:
  // Runs before the first byte is sent; throwing PermissionDeniedError refuses the transfer.
  void _handleStartDownloadActions(std::uint64_t fileSize) override;
  // Runs once after a completed transfer and its clean-up; the base counts the download.
  void _handlePostDownloadActions(std::uint64_t sent) override;
  // Runs once when a transfer that had begun failed, after the page was told; the base does nothing.
  void _handleDownloadExceptionActions(const std::exception& error) override;

  // Appends a local candidate, or the end marker, to the peer's queue for the page to poll.
  void queueCandidate(const std::string& peerId, nlohmann::ordered_json candidate);

  LoggerCallback loggerCallback;
  DownloadCallback downloadCallback;
  LoggerPtr logger;

 private:
  struct Peer {
    std::shared_ptr<PeerConnection> pc;
    std::optional<ClientInfo> clientInfo;
    std::deque<nlohmann::ordered_json> candidates;
    bool gatheringDone = false;
    std::optional<Clock::time_point> offered;  // when the offer went out; the browser's time runs from here
    bool channelOpened = false;
  };

  friend class FileSender;

  void removePeer(const std::string& peerId);
  // Marks the peer's channel as opened and returns what the page told about its browser; throws
  // when the peer is gone.
  std::optional<ClientInfo> channelOpened(const std::string& peerId);
  std::shared_ptr<CompletionEvent> completionEvent(const std::string& peerId) const;
  void startSender(std::shared_ptr<DataChannel> channel, const std::string& peerId,
                   std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter);
  // When the peer's browser must have opened the channel: max while the offer is being made,
  // nullopt for a peer that is gone.
  std::optional<Clock::time_point> connectDeadline(const std::string& peerId) const;
  std::shared_ptr<PeerConnection> peerConnection(const std::string& peerId) const;
  void print(const std::string& text) const;

  WebRTCOptions options_;
  std::vector<std::string> iceServers_;

  mutable std::mutex peersMutex_;  // peers_ with their candidate queues, and downloadCompleteEvents_
  std::map<std::string, Peer> peers_;
  std::map<std::string, std::shared_ptr<CompletionEvent>> downloadCompleteEvents_;
  std::set<std::shared_ptr<PeerConnection>> pcs_;  // loop only

  // Declared last: pending tasks are destroyed with the loop while everything above still exists.
  net::LoopThread loop_;
};

// Makes WebRTCManager the kind a server uses when the share flow names none.
WebRTCManagerClass webRTCManagerClass();

// A kind made from another kind (none: WebRTCManager) whose hooks run inside the layer's. The base
// kind must make WebRTCManager objects, or none (the share then runs without one); anything else
// is refused with std::invalid_argument (deriveHookedManagerClass in server/Server.h).
WebRTCManagerClass deriveWebRTCManagerClass(WebRTCManagerClass base, WebRTCHookLayer layer);

template <class T>
T WebRTCManager::runAsync(std::function<asio::awaitable<T>()> operation, std::chrono::milliseconds limit) {
  if (isLoopThread()) throw std::logic_error("runAsync must not be called on the WebRTC loop thread");
  try {
    return loop_.submit(std::move(operation), limit);
  } catch (const OfferLimitReached&) {
    throw;  // a refusal, not a fault
  } catch (const std::exception& e) {
    logger->error("Error in runAsync: " + std::string(e.what()), &e);
    throw;
  }
}

}  // namespace tvx
