/*
 * Runs every peer connection of a share on one loop thread. createOffer makes the connection,
 * registers the peer and starts its FileSender. The page's answer, remote candidates and
 * completion notice then reach that peer by its id, while the page polls getCandidates for the
 * local candidates that webrtcbin's callbacks queue. The public calls parse their JSON on the
 * caller's thread and wait for the *Async bodies on the loop through runAsync. peersMutex_ guards
 * peers_ and downloadCompleteEvents_, which other threads touch; pcs_ is changed only on the loop
 * or after the loop has been joined.
 */
#include "webrtc/WebRTCManager.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/Errors.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "webrtc/FileSender.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/Signalling.h"
#include "webrtc/ThreadPlacement.h"

namespace tvx {

namespace {

// Label given to the data channel that each connection creates.
const char* const CHANNEL_LABEL = "filetransfer";
// Candidate text that marks the end of local gathering in a peer's queue; addCandidateAsync skips
// it when the page sends it back.
const char* const END_OF_CANDIDATES = "end-of-candidates";

}  // namespace

// ---------------------------------------------------------------------------
// CompletionEvent
// ---------------------------------------------------------------------------

void CompletionEvent::set() {
  // Posts a cancel for each waiting timer instead of cancelling here, because set may run on any
  // thread while the timers belong to the loop. The cancel ends each wait early, and the wait then
  // reads set_ as true. Setting the event again changes nothing.
  std::lock_guard lock(mutex_);
  set_ = true;
  for (const auto& timer : waiters_) asio::post(executor_, [timer] { timer->cancel(); });
}

bool CompletionEvent::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<bool> CompletionEvent::wait(std::chrono::steady_clock::duration limit) {
  // The check of set_ and the registration happen under one lock. A set after this block finds the
  // timer in waiters_ and cancels it, and a set before it returns true at once.
  auto timer = std::make_shared<asio::steady_timer>(executor_, limit);
  {
    std::lock_guard lock(mutex_);
    if (set_) co_return true;
    waiters_.insert(timer);
  }
  boost::system::error_code ignored;
  // Expiry and cancellation both end the wait; the error is ignored because set_ alone decides the
  // result.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  // Erased so a later set posts nothing for a finished wait and the timer is freed.
  waiters_.erase(timer);
  co_return set_;
}

// ---------------------------------------------------------------------------
// WebRTCManager
// ---------------------------------------------------------------------------

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback_, DownloadCallback downloadCallback_, WebRTCOptions options)
    : loggerCallback(std::move(loggerCallback_)),
      downloadCallback(std::move(downloadCallback_)),
      logger(getLogger("WebRTC")),
      options_(std::move(options)),
      iceServers_(options_.iceServers ? *options_.iceServers : stunServers()),
      // A task's failure must not take the loop, and every other peer, down with it.
      loop_("WebRTC", [this](std::exception_ptr error) {
        try {
          // Rethrown only to reach the message; the error is logged and the loop keeps running.
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          logger->error("Unhandled error on the WebRTC loop: " + std::string(e.what()), &e);
        } catch (...) {
          logger->error("Unhandled error on the WebRTC loop: unknown error");
        }
      }) {
  // Only the first server reaches config.stunServer in createOfferAsync, so the log says how many
  // were given.
  if (iceServers_.size() > 1)
    logger->info("webrtcbin takes one STUN server; using " + iceServers_.front() + " of " +
                 std::to_string(iceServers_.size()));
}

WebRTCManager::~WebRTCManager() {
  // Stops and joins the loop first, so no task runs while the connections are closed and the maps
  // are cleared.
  loop_.stop();
  loop_.join();
  // The loop is gone: take the pipelines down here, before the tasks that still hold them.
  for (const auto& pc : pcs_) pc->close();
  pcs_.clear();
  std::lock_guard lock(peersMutex_);
  peers_.clear();
  downloadCompleteEvents_.clear();
}

std::size_t WebRTCManager::peerCount() const {
  std::lock_guard lock(peersMutex_);
  return peers_.size();
}

void WebRTCManager::print(const std::string& text) const {
  // Goes to the caller's logger callback when one was given, otherwise to flushPrint.
  if (loggerCallback)
    loggerCallback(text);
  else
    flushPrint(text);
}

// Returns max while offered is unset, so a peer whose offer is still being made is not timed out.
// With offered at t and connectLimit at 30 s, the deadline is t + 30 s.
std::optional<WebRTCManager::Clock::time_point> WebRTCManager::connectDeadline(const std::string& peerId) const {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) return std::nullopt;
  if (!it->second.offered) return Clock::time_point::max();
  return *it->second.offered + options_.connectLimit;
}

std::shared_ptr<PeerConnection> WebRTCManager::peerConnection(const std::string& peerId) const {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  return it == peers_.end() ? nullptr : it->second.pc;
}

// Candidates for an unknown or removed peer are dropped. A second end marker is ignored, so each
// peer's queue holds at most one.
void WebRTCManager::queueCandidate(const std::string& peerId, nlohmann::ordered_json candidate) {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  const bool isEnd = candidate.value("candidate", "") == END_OF_CANDIDATES;
  if (isEnd) {
    if (peer.gatheringDone) return;
    peer.gatheringDone = true;
    peer.candidates.push_back(std::move(candidate));
    return;
  }
  // webrtcbin reports the end of gathering and the last candidates from different threads, so a
  // candidate may come after the end marker: it still belongs before it.
  if (peer.gatheringDone && !peer.candidates.empty() &&
      peer.candidates.back().value("candidate", "") == END_OF_CANDIDATES) {
    peer.candidates.insert(std::prev(peer.candidates.end()), std::move(candidate));
    return;
  }
  peer.candidates.push_back(std::move(candidate));
}

void WebRTCManager::registerPeerForTesting(const std::string& peerId, std::optional<ClientInfo> clientInfo) {
  std::lock_guard lock(peersMutex_);
  // The same record createOfferAsync makes, but with no pc, so peerConnection returns null and
  // removePeer closes nothing.
  peers_[peerId] = Peer{nullptr, std::move(clientInfo), {}, false, std::nullopt, false};
  downloadCompleteEvents_[peerId] = std::make_shared<CompletionEvent>(loop_.executor());
}

// The pc is taken out under the lock and closed after the lock is released, so close never runs
// while peersMutex_ is held. An unknown id changes nothing.
void WebRTCManager::removePeer(const std::string& peerId) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(peersMutex_);
    if (auto it = peers_.find(peerId); it != peers_.end()) {
      pc = it->second.pc;
      peers_.erase(it);
    }
    downloadCompleteEvents_.erase(peerId);
  }
  if (pc) {
    pcs_.erase(pc);
    pc->close();
  }
}

asio::awaitable<nlohmann::ordered_json> WebRTCManager::createOfferAsync(std::shared_ptr<const SharedFile> file,
                                                                        SizeFormatter sizeFormatter,
                                                                        std::string browserHint) {
  {
    // Counted here on the loop, where peers are made, so that concurrent requests cannot overshoot.
    std::lock_guard lock(peersMutex_);
    // Only peers whose channel has not opened count. firstFree is the earliest moment one of them
    // reaches its connect limit, and a peer still being offered is treated as offered now. With
    // the oldest offered 12.3 s ago under a 30 s limit, the wait rounds up to 18 s; a past
    // deadline still reports 1 s.
    std::size_t waiting = 0;
    auto firstFree = Clock::time_point::max();
    for (const auto& [id, peer] : peers_) {
      if (peer.channelOpened) continue;
      ++waiting;
      firstFree = std::min(firstFree, peer.offered.value_or(Clock::now()) + options_.connectLimit);
    }
    if (waiting >= options_.maxWaitingOffers) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(firstFree - Clock::now());
      throw OfferLimitReached(std::to_string(waiting) + " offers are waiting for their browsers",
                              std::max(wait, std::chrono::seconds(1)));
    }
  }
  // The id is made before the connection so the callbacks below can capture it.
  const std::string peerId = newPeerId();
  PeerConnectionConfig config;
  if (!iceServers_.empty()) config.stunServer = iceServers_.front();
  config.localAddresses = options_.localAddresses;
  // nextConnectionCpu returns nothing when fewer than two CPUs are allowed, which leaves placement
  // to the scheduler.
  if (options_.oneCorePerConnection) config.streamingCpu = nextConnectionCpu();

  PeerConnectionEvents events;
  // Lines that do not parse are logged and dropped. The mid comes out as JSON null when the peer
  // is gone or the index has no mid.
  events.onIceCandidate = [this, peerId](unsigned mlineIndex, const std::string& line) {
    const auto formatted = formatCandidateLine(line);
    if (!formatted) {
      logger->debug("Ignoring a local candidate that does not parse: " + line);
      return;
    }
    std::optional<std::string> mid;
    if (auto pc = peerConnection(peerId)) mid = pc->midOf(mlineIndex);
    nlohmann::ordered_json candidate = {
        {"candidate", *formatted},
        {"sdpMid", mid ? nlohmann::ordered_json(*mid) : nlohmann::ordered_json(nullptr)},
        {"sdpMLineIndex", mlineIndex}};
    queueCandidate(peerId, std::move(candidate));
  };
  events.onGatheringComplete = [this, peerId] {
    // Give the candidates that are still on their way a moment to land before the end marker.
    auto timer = std::make_shared<asio::steady_timer>(loop_.context(), std::chrono::milliseconds(250));
    // The handler captures its own timer to keep it alive until it runs. An error, such as
    // cancellation, queues no marker.
    timer->async_wait([this, peerId, timer](const boost::system::error_code& error) {
      if (!error) queueCandidate(peerId, {{"candidate", END_OF_CANDIDATES}});
    });
  };
  events.onError = [this, peerId](const std::string& message) {
    // A browser that closes its page ends the association; that is the peer leaving, not a fault.
    if (message.find("SCTP association") != std::string::npos)
      logger->info("Peer " + peerId + " went away: " + message);
    else
      logger->warning("WebRTC pipeline error for peer " + peerId + ": " + message);
  };

  // Registered in pcs_ and peers_ before the offer is awaited, so candidates reported during
  // createOffer find their peer. offered stays unset until the offer is ready, which keeps
  // connectDeadline at max.
  auto pc = PeerConnection::create(loop_.executor(), config, std::move(events), CHANNEL_LABEL);
  pcs_.insert(pc);
  {
    std::lock_guard lock(peersMutex_);
    peers_[peerId] = Peer{pc, std::nullopt, {}, false, std::nullopt, false};
    downloadCompleteEvents_[peerId] = std::make_shared<CompletionEvent>(loop_.executor());
  }
  if (!browserHint.empty())
    logger->info("Browser hint '" + browserHint + "' for peer " + peerId +
                 ": webrtcbin chooses its DTLS role without one");

  // The sender runs as its own task on the loop, alongside this one.
  startSender(pc->dataChannel(), peerId, std::move(file), std::move(sizeFormatter));

  std::string sdp;
  try {
    // On failure the peer is removed before rethrowing, so it stops counting against
    // maxWaitingOffers.
    sdp = co_await pc->createOffer(CHUNK_SIZE);
  } catch (...) {
    removePeer(peerId);
    throw;
  }
  // The description as it stands now carries the candidates gathered so far.
  if (auto local = pc->localDescription()) sdp = *local;
  {
    std::lock_guard lock(peersMutex_);
    // The peer may have been removed while the offer was awaited. In that case nothing is stamped,
    // but the offer is still returned.
    if (auto it = peers_.find(peerId); it != peers_.end()) it->second.offered = Clock::now();
  }
  // ordered_json keeps the members in the order type, sdp, peerId.
  co_return nlohmann::ordered_json{{"type", "offer"}, {"sdp", sdp}, {"peerId", peerId}};
}

// A missing or unknown peer id answers "skip" rather than failing. The client info is stored and
// logged even when the answer is then refused for a missing sdp or type.
asio::awaitable<std::string> WebRTCManager::setAnswerAsync(AnswerMessage answer) {
  const auto& peerId = answer.peerId;
  if (!peerId) {
    logger->debug("Missing peerId in answer data");
    co_return "skip";
  }
  std::shared_ptr<PeerConnection> pc;
  const ClientInfo& info = answer.clientInfo;
  {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(*peerId);
    if (it == peers_.end()) {
      logger->debug("setAnswer: Unknown peerId: " + *peerId);
      co_return "skip";
    }
    it->second.clientInfo = info;
    pc = it->second.pc;
  }
  logger->info("Client info for peer " + *peerId + ": " + info.browser + " on " + info.domain + " (" +
               (info.isLocalConnection ? "Local" : "Remote") + ")");
  if (!answer.sdp) throw std::invalid_argument("The answer has no 'sdp'");
  if (!answer.type) throw std::invalid_argument("The answer has no 'type'");
  // A peer registered for testing has no pc and fails here.
  if (!pc) throw std::runtime_error("Peer " + *peerId + " has no connection");
  co_await pc->setRemoteDescription(*answer.type, *answer.sdp);
  co_return "OK";
}

// Early exits answer "skip", except a malformed line, which throws, and a candidate that arrives
// before the answer, which is dropped but answered "OK".
asio::awaitable<std::string> WebRTCManager::addCandidateAsync(CandidateMessage candidate) {
  const auto& peerId = candidate.peerId;
  if (!peerId) {
    logger->debug("Missing peerId in candidate data");
    co_return "skip";
  }
  auto pc = peerConnection(*peerId);
  if (!pc) {
    logger->warning("addCandidate: Unknown peerId: " + *peerId);
    co_return "skip";
  }
  const std::string state = pc->connectionState();
  if (state == "closed" || state == "failed") co_return "skip";
  const std::string& line = candidate.candidate;
  if (line.empty() || line == END_OF_CANDIDATES) co_return "skip";
  // formatCandidateLine serves only as a check; the line passed on keeps its extensions.
  if (!formatCandidateLine(line)) throw std::invalid_argument("Not an ICE candidate: " + line);

  // sdpMLineIndex wins over sdpMid. An unknown mid, or neither field, falls back to index 0.
  unsigned mlineIndex = 0;
  if (candidate.sdpMLineIndex) {
    mlineIndex = *candidate.sdpMLineIndex;
  } else if (candidate.sdpMid) {
    mlineIndex = pc->mlineIndexOf(*candidate.sdpMid).value_or(0);
  }
  if (!pc->hasRemoteDescription()) {
    logger->warning("Dropping a candidate for peer " + *peerId + ": its answer has not been set yet");
    co_return "OK";
  }
  // webrtcbin receives the line without any "a=" prefix.
  pc->addIceCandidate(mlineIndex, line.starts_with("a=") ? line.substr(2) : line);
  co_return "OK";
}

asio::awaitable<std::string> WebRTCManager::notifyDownloadCompleteAsync(CompletionMessage notification) {
  const auto& peerId = notification.peerId;
  if (!peerId) {
    logger->debug("Missing peerId in download complete notification");
    co_return "skip";
  }
  std::shared_ptr<CompletionEvent> event;
  {
    std::lock_guard lock(peersMutex_);
    if (!peers_.contains(*peerId)) {
      logger->debug("notifyDownloadComplete: Unknown peerId: " + *peerId);
      co_return "skip";
    }
    // The event is taken under the lock and set after the lock is released. A repeated notice sets
    // an already set event, which changes nothing.
    if (auto it = downloadCompleteEvents_.find(*peerId); it != downloadCompleteEvents_.end()) event = it->second;
  }
  if (event) event->set();
  co_return "OK";
}

// Hands out one candidate per call, oldest first. nullopt means nothing is queued yet, while an
// unknown peer throws, so the caller can tell the two apart.
std::optional<nlohmann::ordered_json> WebRTCManager::getCandidates(const std::string& peerId) {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) throw std::out_of_range("Unknown peer");
  auto& queue = it->second.candidates;
  if (queue.empty()) return std::nullopt;
  nlohmann::ordered_json candidate = std::move(queue.front());
  queue.pop_front();
  return candidate;
}

void WebRTCManager::startSender(std::shared_ptr<DataChannel> channel, const std::string& peerId,
                                std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter) {
  // A failed sender task is logged as a warning and goes no further; a normal end needs nothing.
  asio::co_spawn(loop_.context(), sendFile(std::move(channel), peerId, std::move(file), std::move(sizeFormatter)),
                 [this, peerId](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logger->warning("File sender for peer " + peerId + " ended: " + e.what());
                   }
                 });
}

asio::awaitable<void> WebRTCManager::sendFile(std::shared_ptr<DataChannel> channel, std::string peerId,
                                              std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter) {
  // The sender lives in this coroutine's frame, so it lasts until run completes.
  FileSender sender(*this, std::move(channel), std::move(peerId), std::move(file), std::move(sizeFormatter));
  co_await sender.run();
}

std::optional<ClientInfo> WebRTCManager::channelOpened(const std::string& peerId) {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) throw std::runtime_error("Invalid peer: " + peerId);
  // Setting channelOpened takes the peer out of createOfferAsync's waiting count.
  it->second.channelOpened = true;
  return it->second.clientInfo;
}

std::shared_ptr<CompletionEvent> WebRTCManager::completionEvent(const std::string& peerId) const {
  std::lock_guard lock(peersMutex_);
  const auto it = downloadCompleteEvents_.find(peerId);
  return it == downloadCompleteEvents_.end() ? nullptr : it->second;
}

asio::awaitable<void> WebRTCManager::shutdownWebRTC() {
  // Collects from both pcs_ and peers_, so a connection known to only one of them is still closed.
  std::vector<std::shared_ptr<PeerConnection>> all(pcs_.begin(), pcs_.end());
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& [id, peer] : peers_)
      if (peer.pc) all.push_back(peer.pc);
    peers_.clear();
    downloadCompleteEvents_.clear();
  }
  pcs_.clear();
  for (const auto& pc : all) {
    // Each failure is logged and the remaining connections are still closed.
    try {
      pc->close();
    } catch (const std::exception& e) {
      logger->debug("Closing a peer connection failed: " + std::string(e.what()));
    }
  }
  co_return;
}

nlohmann::ordered_json WebRTCManager::createOffer(std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter,
                                                  const std::string& browserHint) {
  // file, sizeFormatter and browserHint are copied into the lambda, which passes them by value to
  // the coroutine on the loop.
  return runAsync<nlohmann::ordered_json>(
      [this, file, sizeFormatter, browserHint] { return createOfferAsync(file, sizeFormatter, browserHint); });
}

// The bodies are read here, on the caller's thread: the loop gets the few fields it needs, never a
// copy of a document that came from outside.
std::string WebRTCManager::setAnswer(const nlohmann::json& answer) {
  return runAsync<std::string>([this, message = readAnswer(answer)] { return setAnswerAsync(message); });
}

std::string WebRTCManager::addCandidate(const nlohmann::json& candidate) {
  return runAsync<std::string>([this, message = readCandidate(candidate)] { return addCandidateAsync(message); });
}

std::string WebRTCManager::notifyDownloadComplete(const nlohmann::json& notification) {
  return runAsync<std::string>(
      [this, message = readCompletion(notification)] { return notifyDownloadCompleteAsync(message); });
}

void WebRTCManager::closeWebRTC() {
  if (isLoopThread()) {
    // Called from a download's own clean-up: waiting here would wait for ourselves.
    asio::co_spawn(loop_.context(), shutdownWebRTC(), asio::detached);
    return;
  }
  try {
    // Waits up to CLOSE_LIMIT; a timeout or failure is logged instead of thrown.
    runAsync<void>([this] { return shutdownWebRTC(); }, CLOSE_LIMIT);
  } catch (const std::exception& e) {
    logger->error("Error closing WebRTC connections: " + std::string(e.what()), &e);
  }
}

void WebRTCManager::_handleStartDownloadActions(std::uint64_t) {}

void WebRTCManager::_handlePostDownloadActions(std::uint64_t) {
  // Runs the download callback, if one was given, after a completed transfer.
  if (downloadCallback) downloadCallback();
}

void WebRTCManager::_handleDownloadExceptionActions(const std::exception&) {}

WebRTCManagerClass webRTCManagerClass() {
  // Each call of the returned function makes a new manager with default options.
  return
      [](LoggerCallback loggerCallback, DownloadCallback downloadCallback) -> std::shared_ptr<WebRTCManagerInterface> {
        return std::make_shared<WebRTCManager>(std::move(loggerCallback), std::move(downloadCallback));
      };
}

WebRTCManagerClass deriveWebRTCManagerClass(WebRTCManagerClass base, WebRTCHookLayer layer) {
  // No base means the plain WebRTCManager kind.
  if (!base) base = webRTCManagerClass();
  return deriveHookedManagerClass<WebRTCManager>(std::move(base), std::move(layer));
}

}  // namespace tvx
