// One webrtcbin in a pipeline of its own, driven through GObject signals and properties.
// Every member function runs on the manager's loop; webrtcbin's own callbacks are hopped onto
// the loop before they touch anything, because reading webrtcbin's properties from its own
// threads can deadlock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "webrtc/WebRTCManager.h"

namespace tvx {

struct PeerConnectionConfig {
  std::optional<std::string> stunServer;    // "stun:host:port"
  std::vector<std::string> localAddresses;  // empty: every interface address, loopback included
  // The CPU that keeps the connection's streaming threads (see ThreadPlacement.h); empty: the
  // scheduler places them.
  std::optional<int> streamingCpu;
};

struct PeerConnectionEvents {
  // Local candidate line and its media line index.
  std::function<void(unsigned mlineIndex, const std::string& candidate)> onIceCandidate;
  std::function<void()> onGatheringComplete;
  std::function<void(const std::string& channelLabel, std::shared_ptr<DataChannel> channel)> onDataChannel;
  std::function<void(const std::string& message)> onError;
};

// A webrtcbin data channel. Messages that arrive before anyone listens are kept until then.
class WebRTCDataChannel : public DataChannel, public std::enable_shared_from_this<WebRTCDataChannel> {
 public:
  using Executor = boost::asio::io_context::executor_type;
  // Takes its own reference on the GObject data channel.
  static std::shared_ptr<WebRTCDataChannel> wrap(Executor loop, void* gstChannel);
  ~WebRTCDataChannel() override;
  WebRTCDataChannel(const WebRTCDataChannel&) = delete;
  WebRTCDataChannel& operator=(const WebRTCDataChannel&) = delete;

  std::string label() const;
  std::string readyState() const override;
  void sendBinary(const std::uint8_t* data, std::size_t size) override;
  void sendText(const std::string& text) override;
  void onBufferedAmountLow(std::function<void()> callback) override;
  std::uint64_t bufferedAmount() const;
  // binary true: a binary message; false: a text message.
  void onMessage(std::function<void(bool binary, std::string data)> callback);
  // Stops every callback; the channel counts as closed from now on.
  void detach();

  struct Hooks;

 private:
  explicit WebRTCDataChannel(Executor loop, void* gstChannel);
  void deliver(bool binary, std::string data);
  void closed();
  struct Unref {
    void operator()(void* channel) const;
  };
  Executor loop_;
  std::unique_ptr<void, Unref> channel_;  // our reference on the GObject channel
  std::vector<unsigned long> handlers_;
  std::function<void()> lowCallback_;
  std::function<void(bool, std::string)> messageCallback_;
  std::deque<std::pair<bool, std::string>> pending_;
  bool detached_ = false;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Builds the pipeline, sets it READY, creates the data channel with the given label (when not
  // empty) and sets it PLAYING: a channel created later would be left out of the offer.
  static std::shared_ptr<PeerConnection> create(Executor loop, const PeerConnectionConfig& config,
                                                PeerConnectionEvents events, const std::string& channelLabel);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  std::shared_ptr<DataChannel> dataChannel() const;

  // Creates the offer (or answer), adds the message-size attribute, sets it as the local
  // description and returns its text.
  boost::asio::awaitable<std::string> createOffer(std::uint64_t maxMessageSize);
  boost::asio::awaitable<std::string> createAnswer(std::uint64_t maxMessageSize);
  // type: "offer", "answer", "pranswer" or "rollback".
  boost::asio::awaitable<void> setRemoteDescription(const std::string& type, const std::string& sdp);

  std::optional<std::string> localDescription() const;
  bool hasRemoteDescription() const;
  std::optional<std::string> midOf(unsigned mlineIndex) const;
  std::optional<unsigned> mlineIndexOf(const std::string& mid) const;
  void addIceCandidate(unsigned mlineIndex, const std::string& candidate);
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::string connectionState() const;

  // Unblocks the SCTP encoder and takes the pipeline down; later calls do nothing.
  void close();

  struct Impl;

 private:
  PeerConnection() = default;
  boost::asio::awaitable<std::string> describe(bool offer, std::uint64_t maxMessageSize);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvx
