#include "webrtc/FileSender.h"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/Errors.h"
#include "core/Settings.h"
#include "core/UserAgent.h"
#include "core/Utils.h"

namespace tvx {

namespace {

bool isPermissionDenied(const std::exception& e) {
  if (dynamic_cast<const PermissionDeniedError*>(&e)) return true;
  return isAccessDenied(e);
}

}  // namespace

// Whether the channel has room for the next message: every message is sent only once the one
// before it has drained. The channel keeps the callback; it is taken back before the flag goes.
class FileSender::BufferWatch {
 public:
  BufferWatch(DataChannel& channel, asio::io_context::executor_type executor)
      : channel_(channel), drained_(executor, std::chrono::steady_clock::time_point::max()) {
    channel_.onBufferedAmountLow([this] {
      hasRoom_ = true;
      drained_.cancel();
    });
  }
  ~BufferWatch() { channel_.onBufferedAmountLow(nullptr); }
  BufferWatch(const BufferWatch&) = delete;
  BufferWatch& operator=(const BufferWatch&) = delete;

  asio::awaitable<void> waitForRoom() {
    while (!hasRoom_) {
      drained_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  // The drain that this message causes must give room again, however soon it comes.
  void messageSent() { hasRoom_ = false; }

 private:
  DataChannel& channel_;
  asio::steady_timer drained_;
  bool hasRoom_ = true;
};

FileSender::FileSender(WebRTCManager& manager, std::shared_ptr<DataChannel> channel, std::string peerId,
                       std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter)
    : manager_(manager),
      channel_(std::move(channel)),
      peerId_(std::move(peerId)),
      file_(std::move(file)),
      sizeFormatter_(std::move(sizeFormatter)),
      timer_(manager.executor()) {}

asio::awaitable<void> FileSender::run() {
  if (!co_await waitForOpenChannel()) co_return;
  clientInfo_ = beginTransfer();
  runStartHook();
  std::exception_ptr failure;
  {
    BufferWatch buffer(*channel_, manager_.executor());
    std::optional<Progress> progress;
    try {
      const bool useBar = SettingsGetter::hasInstance() && SettingsGetter::getInstance().isCLIMode();
      progress.emplace(
          file_->size(), sizeFormatter_, [this](const std::string& line) { manager_.print(line); }, 2.0, useBar);
      progress->setRecipient(recipient());
      const std::uint64_t sent = co_await streamFile(buffer, *progress);
      endStream(sent, *progress);
      co_await waitForRecipient();
      // The page has the file (or had its time to say so): the download counts from here.
      progress->endTransfer(TransferEnd::FINISHED);
      manager_.removePeer(peerId_);
      manager_.runPostDownloadActions(sent);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      manager_.logger->error("Error sending file: " + std::string(e.what()), &e);
      // A channel that is no longer open was closed by the recipient (a closed tab, a cancel).
      if (progress)
        progress->endTransfer(channel_->readyState() == "open" ? TransferEnd::FAILED : TransferEnd::CANCELLED,
                              e.what());
    }
  }
  if (failure) reportFailure(failure);
}

asio::awaitable<bool> FileSender::waitForOpenChannel() {
  // A peer that is closed before its browser connects never opens; stop polling for it then. One
  // whose browser does not connect in time is closed here, answered or not: its pipeline holds
  // threads and sockets, and anyone with the link can ask for offers.
  while (channel_->readyState() != "open") {
    const auto deadline = manager_.connectDeadline(peerId_);
    if (!deadline) break;
    if (WebRTCManager::Clock::now() >= *deadline) {
      manager_.logger->info("Closing peer " + peerId_ + ": its browser did not connect within " +
                            std::to_string(manager_.options_.connectLimit.count()) + " ms");
      manager_.removePeer(peerId_);
      co_return false;
    }
    co_await pause(std::chrono::milliseconds(50));
  }
  co_return true;
}

std::optional<ClientInfo> FileSender::beginTransfer() {
  std::optional<ClientInfo> info = manager_.channelOpened(peerId_);
  if (info)
    manager_.logger->info("Starting file transfer for " + info->browser + " browser on " + info->domain);
  else
    manager_.logger->info("Starting file transfer (client info not yet available)");
  return info;
}

Recipient FileSender::recipient() const {
  std::string name = "unknown";
  if (clientInfo_) {
    name = browserName(clientInfo_->userAgent);
    // A page that sent no User-Agent still says which family it is.
    if (name == "unknown") name = browserName(clientInfo_->browser);
  }
  return {nextRecipientNumber(), RecipientPath::DIRECT, name};
}

void FileSender::runStartHook() {
  try {
    manager_.runStartDownloadActions(file_->size());
  } catch (const std::exception& e) {
    if (isPermissionDenied(e)) manager_.logger->warning("File transfer validation failed: " + std::string(e.what()));
    throw;
  }
}

asio::awaitable<std::uint64_t> FileSender::streamFile(BufferWatch& buffer, Progress& progress) {
  // Replaced or edited since the offer: the page expects the version it was offered.
  if (!file_->unchanged()) throw SharedFileChanged();
  const bool pauseAfterChunk = clientInfo_ && (clientInfo_->browser == "edge" || clientInfo_->browser == "chrome") &&
                               clientInfo_->isLocalConnection;
  std::vector<char> chunk(CHUNK_SIZE);
  std::uint64_t sent = 0;
  for (;;) {
    // Within the size the page was told, so a file that grew sends no more than that.
    const std::size_t count = file_->readAt(sent, chunk.data(), chunk.size());
    if (count == 0) break;
    co_await buffer.waitForRoom();
    channel_->sendBinary(reinterpret_cast<const std::uint8_t*>(chunk.data()), count);
    sent += count;
    buffer.messageSent();
    if (pauseAfterChunk) co_await pause(std::chrono::milliseconds(47));
    progress.update(sent, false, "P2P direct");
  }
  co_return sent;
}

void FileSender::endStream(std::uint64_t sent, Progress& progress) {
  channel_->sendText("EOF");
  progress.update(sent, true, "P2P direct");
  const std::string sizeDisplay = sizeFormatter_ ? sizeFormatter_(static_cast<double>(sent)) : [&] {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(sent) / ONE_MB);
    return std::string(text);
  }();
  manager_.print("Finish transfer " + sizeDisplay + " for [#" + peerId_.substr(0, 5) +
                 "], please wait for the recipient to finish downloading before you close the application..\n");
}

asio::awaitable<void> FileSender::waitForRecipient() {
  if (const auto event = manager_.completionEvent(peerId_)) {
    if (!co_await event->wait(manager_.options_.completionWait))
      manager_.logger->warning("Timeout waiting for browser completion signal for peer " + peerId_ +
                               ", proceeding with cleanup");
    co_return;
  }
  manager_.logger->error("No completion event found for peer " + peerId_ + ", falling back to 5 second delay");
  co_await pause(manager_.options_.noEventPause);
}

void FileSender::reportFailure(const std::exception_ptr& failure) {
  try {
    channel_->sendText("ERROR");
  } catch (const std::exception& e) {
    manager_.logger->debug("Could not tell the page about the failure: " + std::string(e.what()));
  }
  manager_.removePeer(peerId_);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    manager_.runDownloadExceptionActions(e);
  }
}

asio::awaitable<void> FileSender::pause(std::chrono::steady_clock::duration duration) {
  timer_.expires_after(duration);
  co_await timer_.async_wait(asio::use_awaitable);
}

}  // namespace tvx
