#include "webrtc/PeerConnection.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <exception>
#include <stdexcept>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/Signalling.h"

namespace tvx {

namespace {

using Executor = PeerConnection::Executor;

// The webrtc library's boxed session description, laid out as that library declares it. We only
// hand it to g_boxed_copy and read it back, so its own copy and free functions do the work.
struct SessionDescription {
  int type;
  GstSDPMessage* sdp;
};

GType typeNamed(const char* name) {
  const GType type = g_type_from_name(name);
  if (type == 0) throw std::runtime_error(std::string("GStreamer type not registered: ") + name);
  return type;
}

std::string enumNick(gpointer object, const char* property) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (!pspec || !G_TYPE_IS_ENUM(pspec->value_type)) return "unknown";
  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(object), property, &value);
  const int number = g_value_get_enum(&value);
  g_value_unset(&value);
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(pspec->value_type));
  const GEnumValue* named = g_enum_get_value(klass, number);
  std::string nick = named ? named->value_nick : std::to_string(number);
  g_type_class_unref(klass);
  return nick;
}

int enumValue(GType type, const std::string& nick) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  const GEnumValue* named = g_enum_get_value_by_nick(klass, nick.c_str());
  const int number = named ? named->value : -1;
  g_type_class_unref(klass);
  return number;
}

bool hasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

std::string sdpText(const GstSDPMessage* message) {
  gchar* text = gst_sdp_message_as_text(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A description property of webrtcbin as text, or nullopt when it is not set.
std::optional<std::string> descriptionText(GstElement* webrtc, const char* property) {
  SessionDescription* description = nullptr;
  g_object_get(webrtc, property, &description, nullptr);
  if (!description) return std::nullopt;
  std::string text = sdpText(description->sdp);
  g_boxed_free(typeNamed("GstWebRTCSessionDescription"), description);
  return text;
}

template <class Visit>
void withDescription(GstElement* webrtc, const char* property, Visit visit) {
  SessionDescription* description = nullptr;
  g_object_get(webrtc, property, &description, nullptr);
  if (!description) return;
  try {
    visit(description->sdp);
  } catch (...) {
    g_boxed_free(typeNamed("GstWebRTCSessionDescription"), description);
    throw;
  }
  g_boxed_free(typeNamed("GstWebRTCSessionDescription"), description);
}

// The error-returning send functions are only declared in the webrtc library's development
// headers; they are looked up in the already loaded library instead. The older action signals
// drop errors silently, so they are the fall-back only.
struct ChannelSend {
  using Bytes = gboolean (*)(gpointer, GBytes*, GError**);
  using Text = gboolean (*)(gpointer, const gchar*, GError**);
  Bytes bytes = nullptr;
  Text text = nullptr;
};

const ChannelSend& channelSend() {
  static const ChannelSend send = [] {
    ChannelSend found;
    if (void* library = dlopen("libgstwebrtc-1.0.so.0", RTLD_NOW | RTLD_NOLOAD)) {
      found.bytes = reinterpret_cast<ChannelSend::Bytes>(dlsym(library, "gst_webrtc_data_channel_send_data_full"));
      found.text = reinterpret_cast<ChannelSend::Text>(dlsym(library, "gst_webrtc_data_channel_send_string_full"));
    }
    return found;
  }();
  return send;
}

std::string takeError(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The owner of a signal connection as seen from webrtcbin's threads: where to run the work and
// a weak link to the object, so that late signals after tear-down are dropped.
template <class Owner>
struct Hop {
  Executor loop;
  std::weak_ptr<Owner> owner;

  template <class Work>
  void post(Work work) const {
    boost::asio::post(loop, [owner = owner, work = std::move(work)]() mutable {
      if (auto alive = owner.lock()) work(*alive);
    });
  }
};

template <class Owner>
gulong connectHop(gpointer instance, const char* signal, GCallback callback, Executor loop,
                  std::weak_ptr<Owner> owner) {
  auto* hop = new Hop<Owner>{loop, std::move(owner)};  // freed by the closure's notifier
  return g_signal_connect_data(
      instance, signal, callback, hop, [](gpointer data, GClosure*) { delete static_cast<Hop<Owner>*>(data); },
      GConnectFlags(0));
}

// Awaits a GstPromise: the emit function hands the promise to webrtcbin, whose reply arrives on
// its own thread and is carried back to the loop.
using Reply = std::shared_ptr<GstStructure>;

boost::asio::awaitable<Reply> awaitPromise(Executor loop, std::function<void(GstPromise*)> emit) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      [loop, emit = std::move(emit)](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Executor loop;
          std::optional<Handler> handler;
        };
        auto* pending = new Pending{loop, std::move(handler)};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* done, gpointer data) {
              auto* self = static_cast<Pending*>(data);
              if (!self->handler) return;
              Reply reply;
              std::exception_ptr failure;
              if (gst_promise_wait(done) == GST_PROMISE_RESULT_REPLIED) {
                if (const GstStructure* structure = gst_promise_get_reply(done))
                  reply.reset(gst_structure_copy(structure), gst_structure_free);
              } else {
                failure = std::make_exception_ptr(std::runtime_error("The WebRTC operation was interrupted"));
              }
              boost::asio::post(self->loop, [handler = std::move(*self->handler), failure, reply]() mutable {
                handler(failure, reply);
              });
              self->handler.reset();
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
        emit(promise);
        gst_promise_unref(promise);
      },
      boost::asio::use_awaitable);
}

void throwIfReplyFailed(const Reply& reply, const char* what) {
  if (!reply) return;
  if (gst_structure_has_field(reply.get(), "error")) {
    GError* error = nullptr;
    gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    throw std::runtime_error(std::string(what) + ": " + takeError(error, "unknown error"));
  }
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // Link-local and loopback IPv6 need scope handling that browsers do not offer.
      if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

// "stun:host:port" to webrtcbin's "stun://host:port".
std::string stunUri(const std::string& url) {
  if (url.starts_with("stun://")) return url;
  if (url.starts_with("stun:")) return "stun://" + url.substr(5);
  return "stun://" + url;
}

std::once_flag gstInitOnce;

}  // namespace

// ---------------------------------------------------------------------------
// WebRTCDataChannel
// ---------------------------------------------------------------------------

struct WebRTCDataChannel::Hooks {
  static void bufferedAmountLow(GObject*, gpointer data) {
    static_cast<Hop<WebRTCDataChannel>*>(data)->post([](WebRTCDataChannel& channel) {
      if (!channel.detached_ && channel.lowCallback_) channel.lowCallback_();
    });
  }
  static void close(GObject*, gpointer data) {
    static_cast<Hop<WebRTCDataChannel>*>(data)->post([](WebRTCDataChannel& channel) { channel.closed(); });
  }
  static void messageData(GObject*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::string copy = raw ? std::string(raw, size) : std::string();
    static_cast<Hop<WebRTCDataChannel>*>(data)->post(
        [copy = std::move(copy)](WebRTCDataChannel& channel) mutable { channel.deliver(true, std::move(copy)); });
  }
  static void messageString(GObject*, gchar* text, gpointer data) {
    std::string copy = text ? text : "";
    static_cast<Hop<WebRTCDataChannel>*>(data)->post(
        [copy = std::move(copy)](WebRTCDataChannel& channel) mutable { channel.deliver(false, std::move(copy)); });
  }
};

WebRTCDataChannel::WebRTCDataChannel(Executor loop, void* gstChannel) : loop_(loop), channel_(gstChannel) {
  g_object_ref(channel_);
}

std::shared_ptr<WebRTCDataChannel> WebRTCDataChannel::wrap(Executor loop, void* gstChannel) {
  std::shared_ptr<WebRTCDataChannel> channel(new WebRTCDataChannel(loop, gstChannel));
  std::weak_ptr<WebRTCDataChannel> weak = channel;
  auto& handlers = channel->handlers_;
  handlers.push_back(
      connectHop(gstChannel, "on-buffered-amount-low", G_CALLBACK(Hooks::bufferedAmountLow), loop, weak));
  handlers.push_back(connectHop(gstChannel, "on-close", G_CALLBACK(Hooks::close), loop, weak));
  handlers.push_back(connectHop(gstChannel, "on-message-data", G_CALLBACK(Hooks::messageData), loop, weak));
  handlers.push_back(connectHop(gstChannel, "on-message-string", G_CALLBACK(Hooks::messageString), loop, weak));
  return channel;
}

WebRTCDataChannel::~WebRTCDataChannel() {
  detach();
  g_object_unref(channel_);
}

void WebRTCDataChannel::detach() {
  if (detached_) return;
  detached_ = true;
  for (auto id : handlers_) g_signal_handler_disconnect(channel_, id);
  handlers_.clear();
  lowCallback_ = nullptr;
  messageCallback_ = nullptr;
}

std::string WebRTCDataChannel::label() const {
  gchar* text = nullptr;
  g_object_get(channel_, "label", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string WebRTCDataChannel::readyState() const { return detached_ ? "closed" : enumNick(channel_, "ready-state"); }

std::uint64_t WebRTCDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void WebRTCDataChannel::sendBinary(const std::uint8_t* data, std::size_t size) {
  if (detached_) throw std::runtime_error("The data channel is closed");
  GBytes* bytes = g_bytes_new(data, size);
  if (const auto send = channelSend().bytes) {
    GError* error = nullptr;
    const gboolean sent = send(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (!sent) throw std::runtime_error(takeError(error, "The data channel refused the message"));
    return;
  }
  if (readyState() != "open") {
    g_bytes_unref(bytes);
    throw std::runtime_error("The data channel is not open");
  }
  g_signal_emit_by_name(channel_, "send-data", bytes);
  g_bytes_unref(bytes);
}

void WebRTCDataChannel::sendText(const std::string& text) {
  if (detached_) throw std::runtime_error("The data channel is closed");
  if (const auto send = channelSend().text) {
    GError* error = nullptr;
    if (!send(channel_, text.c_str(), &error))
      throw std::runtime_error(takeError(error, "The data channel refused the message"));
    return;
  }
  if (readyState() != "open") throw std::runtime_error("The data channel is not open");
  g_signal_emit_by_name(channel_, "send-string", text.c_str());
}

void WebRTCDataChannel::onBufferedAmountLow(std::function<void()> callback) { lowCallback_ = std::move(callback); }

void WebRTCDataChannel::onMessage(std::function<void(bool, std::string)> callback) {
  messageCallback_ = std::move(callback);
  while (messageCallback_ && !pending_.empty()) {
    auto [binary, data] = std::move(pending_.front());
    pending_.pop_front();
    messageCallback_(binary, std::move(data));
  }
}

void WebRTCDataChannel::deliver(bool binary, std::string data) {
  if (detached_) return;
  if (messageCallback_)
    messageCallback_(binary, std::move(data));
  else
    pending_.emplace_back(binary, std::move(data));
}

void WebRTCDataChannel::closed() {
  // A sender waiting for room must find out now rather than wait for a drain that never comes.
  if (!detached_ && lowCallback_) lowCallback_();
}

// ---------------------------------------------------------------------------
// PeerConnection
// ---------------------------------------------------------------------------

struct PeerConnection::Impl {
  explicit Impl(Executor executor) : loop(executor) {}
  Executor loop;
  PeerConnectionEvents events;
  GstElement* pipeline = nullptr;  // our reference
  GstElement* webrtc = nullptr;    // owned by the pipeline
  std::vector<gulong> handlers;
  std::shared_ptr<WebRTCDataChannel> channel;
  bool closed = false;

  static void iceCandidate(GstElement*, guint mlineIndex, gchar* candidate, gpointer data) {
    std::string line = candidate ? candidate : "";
    static_cast<Hop<PeerConnection>*>(data)->post([mlineIndex, line = std::move(line)](PeerConnection& pc) {
      if (!pc.impl_->closed && pc.impl_->events.onIceCandidate) pc.impl_->events.onIceCandidate(mlineIndex, line);
    });
  }
  static void gatheringState(GObject*, GParamSpec*, gpointer data) {
    // Read the state on the loop: webrtcbin's properties must not be read from its own thread.
    static_cast<Hop<PeerConnection>*>(data)->post([](PeerConnection& pc) {
      if (pc.impl_->closed) return;
      if (enumNick(pc.impl_->webrtc, "ice-gathering-state") == "complete" && pc.impl_->events.onGatheringComplete)
        pc.impl_->events.onGatheringComplete();
    });
  }
  static void dataChannel(GstElement*, GObject* channel, gpointer data) {
    auto* hop = static_cast<Hop<PeerConnection>*>(data);
    // Wrap at once so that no message sent right after the open is missed.
    auto wrapped = WebRTCDataChannel::wrap(hop->loop, channel);
    hop->post([wrapped](PeerConnection& pc) {
      if (!pc.impl_->closed && pc.impl_->events.onDataChannel)
        pc.impl_->events.onDataChannel(wrapped->label(), wrapped);
    });
  }
  static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = takeError(error, "pipeline error");
      static_cast<Hop<PeerConnection>*>(data)->post([text = std::move(text)](PeerConnection& pc) {
        if (!pc.impl_->closed && pc.impl_->events.onError) pc.impl_->events.onError(text);
      });
    }
    // Dropping is ours to do: a kept message holds its source, and with it the whole pipeline, its
    // ICE thread and its sockets, for ever.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
};

std::shared_ptr<PeerConnection> PeerConnection::create(Executor loop, const PeerConnectionConfig& config,
                                                       PeerConnectionEvents events, const std::string& channelLabel) {
  std::call_once(gstInitOnce, [] { gst_init(nullptr, nullptr); });
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<Impl>(loop);
  Impl& impl = *pc->impl_;
  impl.events = std::move(events);
  impl.pipeline = gst_pipeline_new(nullptr);
  if (!impl.pipeline) throw std::runtime_error("Unable to create a GStreamer pipeline");
  gst_object_ref_sink(impl.pipeline);
  impl.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl.webrtc) {
    impl.closed = true;
    gst_object_unref(impl.pipeline);
    impl.pipeline = nullptr;
    throw std::runtime_error(
        "GStreamer's webrtcbin is not available (install gstreamer1.0-plugins-bad and "
        "gstreamer1.0-nice)");
  }
  gst_bin_add(GST_BIN(impl.pipeline), impl.webrtc);

  if (config.stunServer) g_object_set(impl.webrtc, "stun-server", stunUri(*config.stunServer).c_str(), nullptr);

  GObject* ice = nullptr;
  g_object_get(impl.webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    if (hasProperty(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      // UPnP discovery is slow multicast traffic for nothing; connectivity-check keepalives let a
      // vanished browser show up as a failed connection in about a minute instead of never.
      if (hasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      if (hasProperty(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    // libnice skips loopback unless told about it, and once told about any address it uses only
    // those it was told about.
    const auto addresses = config.localAddresses.empty() ? interfaceAddresses() : config.localAddresses;
    if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice)) != 0)
      for (const auto& address : addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      }
    g_object_unref(ice);
  }

  std::weak_ptr<PeerConnection> weak = pc;
  impl.handlers.push_back(connectHop(impl.webrtc, "on-ice-candidate", G_CALLBACK(Impl::iceCandidate), loop, weak));
  impl.handlers.push_back(
      connectHop(impl.webrtc, "notify::ice-gathering-state", G_CALLBACK(Impl::gatheringState), loop, weak));
  impl.handlers.push_back(connectHop(impl.webrtc, "on-data-channel", G_CALLBACK(Impl::dataChannel), loop, weak));
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl.pipeline));
  auto* busHop = new Hop<PeerConnection>{loop, weak};
  gst_bus_set_sync_handler(bus, Impl::busMessage, busHop,
                           [](gpointer data) { delete static_cast<Hop<PeerConnection>*>(data); });
  gst_object_unref(bus);

  if (gst_element_set_state(impl.pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("Unable to prepare the WebRTC pipeline");
  if (!channelLabel.empty()) {
    GObject* channel = nullptr;
    g_signal_emit_by_name(impl.webrtc, "create-data-channel", channelLabel.c_str(), nullptr, &channel);
    if (!channel) throw std::runtime_error("Unable to create the data channel '" + channelLabel + "'");
    impl.channel = WebRTCDataChannel::wrap(loop, channel);
    g_object_unref(channel);
  }
  if (gst_element_set_state(impl.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("Unable to start the WebRTC pipeline");
  return pc;
}

PeerConnection::~PeerConnection() {
  if (impl_) close();
}

std::shared_ptr<DataChannel> PeerConnection::dataChannel() const { return impl_->channel; }

boost::asio::awaitable<std::string> PeerConnection::createOffer(std::uint64_t maxMessageSize) {
  return describe(true, maxMessageSize);
}

boost::asio::awaitable<std::string> PeerConnection::createAnswer(std::uint64_t maxMessageSize) {
  return describe(false, maxMessageSize);
}

boost::asio::awaitable<std::string> PeerConnection::describe(bool offer, std::uint64_t maxMessageSize) {
  auto self = shared_from_this();
  GstElement* webrtc = impl_->webrtc;
  const char* kind = offer ? "offer" : "answer";
  Reply reply = co_await awaitPromise(impl_->loop, [webrtc, offer](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
  });
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  throwIfReplyFailed(reply, offer ? "Creating the offer failed" : "Creating the answer failed");
  const GType descriptionType = typeNamed("GstWebRTCSessionDescription");
  SessionDescription* created = nullptr;
  if (reply) gst_structure_get(reply.get(), kind, descriptionType, &created, nullptr);
  if (!created) throw std::runtime_error(std::string("webrtcbin gave no ") + kind);
  const int type = created->type;
  std::string text = addMaxMessageSize(sdpText(created->sdp), maxMessageSize);
  g_boxed_free(descriptionType, created);

  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK)
    throw std::runtime_error("Unable to parse our own session description");
  SessionDescription local{type, message};
  auto* boxed = static_cast<SessionDescription*>(g_boxed_copy(descriptionType, &local));
  gst_sdp_message_free(message);
  Reply set = co_await awaitPromise(impl_->loop, [webrtc, boxed](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-local-description", boxed, promise);
  });
  g_boxed_free(descriptionType, boxed);
  throwIfReplyFailed(set, "Setting the local description failed");
  co_return text;
}

boost::asio::awaitable<void> PeerConnection::setRemoteDescription(const std::string& type, const std::string& sdp) {
  auto self = shared_from_this();
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  const GType descriptionType = typeNamed("GstWebRTCSessionDescription");
  const int typeValue = enumValue(typeNamed("GstWebRTCSDPType"), type);
  if (typeValue < 0) throw std::invalid_argument("Unknown session description type: " + type);
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK)
    throw std::invalid_argument("The session description does not parse");
  SessionDescription remote{typeValue, message};
  auto* boxed = static_cast<SessionDescription*>(g_boxed_copy(descriptionType, &remote));
  gst_sdp_message_free(message);
  GstElement* webrtc = impl_->webrtc;
  Reply set = co_await awaitPromise(impl_->loop, [webrtc, boxed](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-remote-description", boxed, promise);
  });
  g_boxed_free(descriptionType, boxed);
  throwIfReplyFailed(set, "Setting the remote description failed");
}

std::optional<std::string> PeerConnection::localDescription() const {
  if (impl_->closed) return std::nullopt;
  return descriptionText(impl_->webrtc, "local-description");
}

bool PeerConnection::hasRemoteDescription() const {
  if (impl_->closed) return false;
  return descriptionText(impl_->webrtc, "remote-description").has_value();
}

std::optional<std::string> PeerConnection::midOf(unsigned mlineIndex) const {
  std::optional<std::string> mid;
  if (impl_->closed) return mid;
  withDescription(impl_->webrtc, "local-description", [&](const GstSDPMessage* sdp) {
    if (mlineIndex >= gst_sdp_message_medias_len(sdp)) return;
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, mlineIndex);
    if (const gchar* value = gst_sdp_media_get_attribute_val(media, "mid")) mid = value;
  });
  return mid;
}

std::optional<unsigned> PeerConnection::mlineIndexOf(const std::string& mid) const {
  std::optional<unsigned> index;
  if (impl_->closed) return index;
  withDescription(impl_->webrtc, "remote-description", [&](const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const gchar* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
      if (value && mid == value) {
        index = i;
        return;
      }
    }
  });
  return index;
}

void PeerConnection::addIceCandidate(unsigned mlineIndex, const std::string& candidate) {
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mlineIndex, candidate.c_str());
}

std::string PeerConnection::connectionState() const {
  if (impl_->closed) return "closed";
  return enumNick(impl_->webrtc, "connection-state");
}

void PeerConnection::close() {
  Impl& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  if (impl.channel) impl.channel->detach();
  for (auto id : impl.handlers) g_signal_handler_disconnect(impl.webrtc, id);
  impl.handlers.clear();
  // With the browser gone, the SCTP encoder can sit in a send that waits for room for minutes and
  // hold the state change with it; flushing its inputs lets it go.
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(impl.webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
      GstIterator* pads = gst_element_iterate_sink_pads(element);
      GValue pad = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
        g_value_reset(&pad);
      }
      g_value_unset(&pad);
      gst_iterator_free(pads);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl.pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  // The state changes below post messages that would wait on the bus, which the pipeline owns, and
  // keep the pipeline alive through their sources.
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_element_set_state(impl.pipeline, GST_STATE_NULL);
  gst_object_unref(impl.pipeline);
  impl.pipeline = nullptr;
  impl.webrtc = nullptr;
  impl.channel.reset();
}

}  // namespace tvx
