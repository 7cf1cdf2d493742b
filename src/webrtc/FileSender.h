// The sending side of one direct transfer: waits for the browser to open the data channel, streams
// the shared file in CHUNK_SIZE messages paced by the channel's buffer, ends with "EOF" (or "ERROR"
// when the transfer fails) and waits for the page's completion notice before the peer goes. It
// sends the version of the file the page was offered, never more than its size: a file that
// changed since fails the transfer.
// Threads: made and run on the manager's loop, one task per peer; the manager outlives it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/Progress.h"
#include "core/SharedFile.h"
#include "webrtc/ClientInfo.h"
#include "webrtc/WebRTCManager.h"

namespace tvx {

class FileSender {
 public:
  FileSender(WebRTCManager& manager, std::shared_ptr<DataChannel> channel, std::string peerId,
             std::shared_ptr<const SharedFile> file, SizeFormatter sizeFormatter);
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // The whole transfer. Ends with an error only when the peer vanished before the transfer began
  // or the start hook refused it; a failure after that is told to the page and logged.
  asio::awaitable<void> run();

 private:
  class BufferWatch;

  // False when the peer went before its channel opened (closed here when its browser was too late).
  asio::awaitable<bool> waitForOpenChannel();
  std::optional<ClientInfo> beginTransfer();
  Recipient recipient() const;
  void runStartHook();
  // The file in messages; returns the bytes sent.
  asio::awaitable<std::uint64_t> streamFile(BufferWatch& buffer, Progress& progress);
  void endStream(std::uint64_t sent, Progress& progress);
  asio::awaitable<void> waitForRecipient();
  void reportFailure(const std::exception_ptr& failure);
  asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

  WebRTCManager& manager_;
  std::shared_ptr<DataChannel> channel_;
  const std::string peerId_;
  const std::shared_ptr<const SharedFile> file_;
  const SizeFormatter sizeFormatter_;
  std::optional<ClientInfo> clientInfo_;
  asio::steady_timer timer_;
};

}  // namespace tvx
