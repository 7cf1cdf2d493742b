/*
 * Wraps a GStreamer webrtcbin, in a pipeline of its own, as a peer connection with an optional
 * data channel. Signal handlers run on webrtcbin's threads: each copies what it needs and posts
 * the work to the loop through a Hop that holds only a weak link, so a job whose owner has gone
 * does nothing. Offer, answer and description calls hand webrtcbin a GstPromise and await its
 * reply, which awaitPromise carries back to the loop. Descriptions cross between text and the
 * library's boxed form through makeDescription and the description properties. close disconnects
 * every handler, unblocks the SCTP encoder, stops the pipeline and then drops it.
 */
#include "webrtc/PeerConnection.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <exception>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/GstHandles.h"
#include "webrtc/Signalling.h"
#include "webrtc/ThreadPlacement.h"

namespace tvx {

namespace {

using Executor = PeerConnection::Executor;

// The webrtc library's boxed session description, laid out as that library declares it. We only
// hand it to g_boxed_copy and read it back, so its own copy and free functions do the work.
struct SessionDescription {
  // The fields' order and types must match the library's struct, or the boxed copy and free would
  // misread this memory.
  int type;
  GstSDPMessage* sdp;
};

// A name that is not registered yet gives 0, and this throws rather than let a boxed copy, free or
// structure read run with type 0.
GType typeNamed(const char* name) {
  const GType type = g_type_from_name(name);
  if (type == 0) throw std::runtime_error(std::string("GStreamer type not registered: ") + name);
  return type;
}

// A boxed session description of our own; freed with the boxed type's own function.
struct DescriptionRelease {
  // Null passes through, so an empty DescriptionPtr can be destroyed.
  void operator()(SessionDescription* description) const {
    if (description) g_boxed_free(typeNamed("GstWebRTCSessionDescription"), description);
  }
};
using DescriptionPtr = std::unique_ptr<SessionDescription, DescriptionRelease>;

// A boxed copy of a description made of `type` and the text `sdp`; nullptr when the text does not parse.
DescriptionPtr makeDescription(int type, const std::string& sdp) {
  GstSDPMessage* parsed = nullptr;
  const GstSDPResult result = gst_sdp_message_new_from_text(sdp.c_str(), &parsed);
  const gst::SdpMessagePtr message(parsed);  // made even when the text does not parse
  // `message` frees the parsed SDP on this path and on the one below.
  if (result != GST_SDP_OK) return nullptr;
  // The stack struct only borrows the parsed message; the result depends on the boxed copy taking
  // its own SDP, because `message` frees this one on return.
  SessionDescription description{type, message.get()};
  return DescriptionPtr(
      static_cast<SessionDescription*>(g_boxed_copy(typeNamed("GstWebRTCSessionDescription"), &description)));
}

// A description property of webrtcbin (a copy of it), or nullptr when it is not set.
DescriptionPtr descriptionProperty(GstElement* webrtc, const char* property) {
  SessionDescription* description = nullptr;
  // A boxed property read through g_object_get is a copy the caller owns, so DescriptionPtr frees
  // it; it stays null when the property is unset.
  g_object_get(webrtc, property, &description, nullptr);
  return DescriptionPtr(description);
}

// Reads an enum property through a GValue of the property's own type and turns the number into its
// nick: "unknown" when the property is missing or not an enum, the number as text when it has no
// nick (7 gives "7").
std::string enumNick(gpointer object, const char* property) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (!pspec || !G_TYPE_IS_ENUM(pspec->value_type)) return "unknown";
  gst::Value value;
  g_value_init(&value.value, pspec->value_type);
  g_object_get_property(G_OBJECT(object), property, &value.value);
  const int number = g_value_get_enum(&value.value);
  const gst::EnumClassPtr klass(static_cast<GEnumClass*>(g_type_class_ref(pspec->value_type)));
  const GEnumValue* named = g_enum_get_value(klass.get(), number);
  // The nick is copied into the returned string before `klass` drops the class reference.
  return named ? named->value_nick : std::to_string(number);
}

// Maps a nick such as "answer" to its number in `type`; -1 when no value has that nick.
int enumValue(GType type, const std::string& nick) {
  const gst::EnumClassPtr klass(static_cast<GEnumClass*>(g_type_class_ref(type)));
  const GEnumValue* named = g_enum_get_value_by_nick(klass.get(), nick.c_str());
  return named ? named->value : -1;
}

// Lets the ICE setup below set only the properties that this agent's class has.
bool hasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

std::string sdpText(const GstSDPMessage* message) {
  const gst::TextPtr text(gst_sdp_message_as_text(message));
  // Empty when the message gives no text.
  return text ? text.get() : "";
}

// A description property of webrtcbin as text, or nullopt when it is not set.
std::optional<std::string> descriptionText(GstElement* webrtc, const char* property) {
  const DescriptionPtr description = descriptionProperty(webrtc, property);
  if (!description) return std::nullopt;
  return sdpText(description->sdp);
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
  // Looked up once per process; a function-local static is initialised once, even when threads
  // race to it.
  static const ChannelSend send = [] {
    ChannelSend found;
    // RTLD_NOLOAD finds the library only if it is already loaded and never loads it; when it is
    // not found, or a symbol is missing, that pointer stays null and the send methods fall back to
    // the action signals.
    if (void* library = dlopen("libgstwebrtc-1.0.so.0", RTLD_NOW | RTLD_NOLOAD)) {
      found.bytes = reinterpret_cast<ChannelSend::Bytes>(dlsym(library, "gst_webrtc_data_channel_send_data_full"));
      found.text = reinterpret_cast<ChannelSend::Text>(dlsym(library, "gst_webrtc_data_channel_send_string_full"));
    }
    return found;
  }();
  return send;
}

// Takes ownership of `error` and frees it on every path, null included; `fallback` when there is
// no error or it has no message.
std::string takeError(GError* error, const char* fallback) {
  const gst::ErrorPtr owned(error);
  return owned && owned->message ? owned->message : fallback;
}

// The owner of a signal connection as seen from webrtcbin's threads: where to run the work and
// a weak link to the object, so that late signals after tear-down are dropped.
template <class Owner>
struct Hop {
  Executor loop;
  // Weak, so a pending signal connection never keeps the owner alive.
  std::weak_ptr<Owner> owner;

  template <class Work>
  void post(Work work) const {
    // The weak link is locked on the loop, not on the signal's thread, and the lock keeps the
    // owner alive while `work` runs.
    boost::asio::post(loop, [owner = owner, work = std::move(work)]() mutable {
      if (auto alive = owner.lock()) work(*alive);
    });
  }
};

// Each connection gets its own heap Hop as user data, and the callback receives it as its last
// argument; GLib deletes it when the handler is disconnected or the instance goes away.
template <class Owner>
gulong connectHop(gpointer instance, const char* signal, GCallback callback, Executor loop,
                  std::weak_ptr<Owner> owner) {
  // Handed to GLib, which frees it through the closure's notifier.
  auto* hop = std::make_unique<Hop<Owner>>(Hop<Owner>{loop, std::move(owner)}).release();
  return g_signal_connect_data(
      instance, signal, callback, hop, [](gpointer data, GClosure*) { delete static_cast<Hop<Owner>*>(data); },
      GConnectFlags(0));
}

// Awaits a GstPromise: the emit function hands the promise to webrtcbin, whose reply arrives on
// its own thread and is carried back to the loop.
using Reply = std::shared_ptr<GstStructure>;

// async_initiate with use_awaitable makes `handler` the coroutine's resumption; the promise's
// change function, on whatever thread replies, resumes it by posting to `loop` with either a copy
// of the reply or an exception.
boost::asio::awaitable<Reply> awaitPromise(Executor loop, std::function<void(GstPromise*)> emit) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      [loop, emit = std::move(emit)](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Executor loop;
          // Optional, so the handler is moved out once; a later call of the change function finds
          // it empty and returns.
          std::optional<Handler> handler;
        };
        // Handed to the promise, which frees it through its notifier.
        auto* pending = std::make_unique<Pending>(Pending{loop, std::move(handler)}).release();
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* done, gpointer data) {
              auto* self = static_cast<Pending*>(data);
              if (!self->handler) return;
              Reply reply;
              std::exception_ptr failure;
              // Any result other than a reply becomes an exception on the awaiting side.
              if (gst_promise_wait(done) == GST_PROMISE_RESULT_REPLIED) {
                if (const GstStructure* structure = gst_promise_get_reply(done))
                  reply.reset(gst_structure_copy(structure), gst_structure_free);
              } else {
                failure = std::make_exception_ptr(std::runtime_error("The WebRTC operation was interrupted"));
              }
              // The coroutine always resumes on the loop, never on webrtcbin's thread.
              boost::asio::post(self->loop, [handler = std::move(*self->handler), failure, reply]() mutable {
                handler(failure, reply);
              });
              self->handler.reset();
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
        // Our reference on the promise is dropped when this scope ends, also when `emit` throws.
        const std::unique_ptr<GstPromise, gst::Releaser<gst_promise_unref>> owned(promise);
        emit(promise);
      },
      boost::asio::use_awaitable);
}

// A null reply passes; a reply with an "error" field becomes an exception such as "Setting the
// remote description failed: " followed by the error's message.
void throwIfReplyFailed(const Reply& reply, const char* what) {
  if (!reply) return;
  if (gst_structure_has_field(reply.get(), "error")) {
    GError* error = nullptr;
    gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    throw std::runtime_error(std::string(what) + ": " + takeError(error, "unknown error"));
  }
}

// Collects the text of every up interface's IPv4 and IPv6 address, IPv4 loopback included; empty
// when getifaddrs fails.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* found = nullptr;
  if (getifaddrs(&found) != 0) return addresses;
  // The list is freed on every path out of the loop.
  const std::unique_ptr<ifaddrs, gst::Releaser<freeifaddrs>> list(found);
  for (ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    // INET6_ADDRSTRLEN fits the longest IPv6 text and so any IPv4 text too.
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
  return addresses;
}

// "stun:host:port" to webrtcbin's "stun://host:port".
std::string stunUri(const std::string& url) {
  if (url.starts_with("stun://")) return url;
  if (url.starts_with("stun:")) return "stun://" + url.substr(5);
  return "stun://" + url;
}

// gst_init runs once per process, on the first create, from whichever thread gets there first.
std::once_flag gstInitOnce;

}  // namespace

// ---------------------------------------------------------------------------
// WebRTCDataChannel
// ---------------------------------------------------------------------------

struct WebRTCDataChannel::Hooks {
  // Every hook runs on webrtcbin's thread; detached_ is checked on the loop, because detach can
  // run between the signal and the job.
  static void bufferedAmountLow(GObject*, gpointer data) {
    static_cast<Hop<WebRTCDataChannel>*>(data)->post([](WebRTCDataChannel& channel) {
      if (!channel.detached_ && channel.lowCallback_) channel.lowCallback_();
    });
  }
  static void close(GObject*, gpointer data) {
    static_cast<Hop<WebRTCDataChannel>*>(data)->post([](WebRTCDataChannel& channel) { channel.closed(); });
  }
  // The payload is copied now because the job runs later and keeps no reference on `bytes`; a null
  // payload arrives as an empty binary message.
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

// Drops the reference taken in the constructor.
void WebRTCDataChannel::Unref::operator()(void* channel) const {
  if (channel) g_object_unref(channel);
}

// Takes a reference of its own; the caller keeps its own reference.
WebRTCDataChannel::WebRTCDataChannel(Executor loop, void* gstChannel)
    : loop_(loop), channel_(g_object_ref(gstChannel)) {}

// The handlers are connected only once the shared_ptr exists, so each Hop gets a valid weak link;
// messages that arrive before onMessage is set are queued by deliver.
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

// Disconnects the handlers while channel_ still holds the GObject; members are destroyed only
// after this body.
WebRTCDataChannel::~WebRTCDataChannel() { detach(); }

// Jobs already posted still run after this but find detached_ set, so no callback runs; a second
// call returns at once.
void WebRTCDataChannel::detach() {
  if (detached_) return;
  detached_ = true;
  for (auto id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
  handlers_.clear();
  lowCallback_ = nullptr;
  messageCallback_ = nullptr;
}

std::string WebRTCDataChannel::label() const {
  gchar* text = nullptr;
  // The string property comes back as a copy, freed by `owned`.
  g_object_get(channel_.get(), "label", &text, nullptr);
  const gst::TextPtr owned(text);
  return owned ? owned.get() : "";
}

std::string WebRTCDataChannel::readyState() const {
  // A detached channel reports "closed" without reading the GObject.
  return detached_ ? "closed" : enumNick(channel_.get(), "ready-state");
}

std::uint64_t WebRTCDataChannel::bufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

// g_bytes_new copies `data`, so the caller's buffer may go once this returns.
void WebRTCDataChannel::sendBinary(const std::uint8_t* data, std::size_t size) {
  if (detached_) throw std::runtime_error("The data channel is closed");
  const gst::BytesPtr bytes(g_bytes_new(data, size));
  if (const auto send = channelSend().bytes) {
    GError* error = nullptr;
    // With the error-returning function, a refusal becomes an exception carrying the library's
    // message.
    if (!send(channel_.get(), bytes.get(), &error))
      throw std::runtime_error(takeError(error, "The data channel refused the message"));
    return;
  }
  // The action signal drops errors silently, so the ready state is checked first; a send between
  // this check and the emit can still be lost.
  if (readyState() != "open") throw std::runtime_error("The data channel is not open");
  g_signal_emit_by_name(channel_.get(), "send-data", bytes.get());
}

void WebRTCDataChannel::sendText(const std::string& text) {
  if (detached_) throw std::runtime_error("The data channel is closed");
  if (const auto send = channelSend().text) {
    GError* error = nullptr;
    if (!send(channel_.get(), text.c_str(), &error))
      throw std::runtime_error(takeError(error, "The data channel refused the message"));
    return;
  }
  if (readyState() != "open") throw std::runtime_error("The data channel is not open");
  g_signal_emit_by_name(channel_.get(), "send-string", text.c_str());
}

// Also called by closed(), so a waiting sender wakes up when the channel closes.
void WebRTCDataChannel::onBufferedAmountLow(std::function<void()> callback) { lowCallback_ = std::move(callback); }

void WebRTCDataChannel::onMessage(std::function<void(bool, std::string)> callback) {
  messageCallback_ = std::move(callback);
  // Queued messages go out in arrival order; the condition is checked each time, because the
  // callback may clear itself or call detach, which stops the draining.
  while (messageCallback_ && !pending_.empty()) {
    auto [binary, data] = std::move(pending_.front());
    pending_.pop_front();
    messageCallback_(binary, std::move(data));
  }
}

// Messages wait in pending_, oldest first, until onMessage sets a callback.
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
  // Holds the connection's state; it is touched only on the loop, apart from the bus context,
  // which is copied.
  explicit Impl(Executor executor) : loop(executor) {}
  Executor loop;
  PeerConnectionEvents events;
  // Holds the only reference we own on the pipeline.
  gst::GstPtr<GstElement> pipeline;  // our reference
  // Valid only while `pipeline` is held; close sets it to null right after dropping the pipeline.
  GstElement* webrtc = nullptr;      // owned by the pipeline
  std::vector<gulong> handlers;
  std::shared_ptr<WebRTCDataChannel> channel;
  // Set by close and by an early failure in create; every posted job and most methods check it
  // first.
  bool closed = false;

  static void iceCandidate(GstElement*, guint mlineIndex, gchar* candidate, gpointer data) {
    // The candidate is copied before the post, because the job runs after the signal has returned.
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
  // If the connection is gone or closed when the job runs, `wrapped` is dropped with the job and
  // its destructor detaches the channel.
  static void dataChannel(GstElement*, GObject* channel, gpointer data) {
    auto* hop = static_cast<Hop<PeerConnection>*>(data);
    // Wrap at once so that no message sent right after the open is missed.
    auto wrapped = WebRTCDataChannel::wrap(hop->loop, channel);
    hop->post([wrapped](PeerConnection& pc) {
      if (!pc.impl_->closed && pc.impl_->events.onDataChannel)
        pc.impl_->events.onDataChannel(wrapped->label(), wrapped);
    });
  }
  // What the bus handler needs, on whichever thread posts.
  struct BusContext {
    Hop<PeerConnection> hop;
    // Copied from the config; empty means the streaming threads are not placed.
    std::optional<int> streamingCpu;
  };
  // A sync handler, so it runs on the thread that posts the message, which can be a streaming
  // thread.
  static GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer data) {
    const auto& context = *static_cast<const BusContext*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS && context.streamingCpu) {
      // Posted by each streaming thread itself as it starts and before it goes back to its pool.
      GstStreamStatusType type{};
      GstElement* owner = nullptr;
      gst_message_parse_stream_status(message, &type, &owner);
      // ENTER places the thread on the configured CPU; LEAVE releases it before it returns to its
      // pool.
      if (type == GST_STREAM_STATUS_TYPE_ENTER) placeCurrentThread(*context.streamingCpu);
      if (type == GST_STREAM_STATUS_TYPE_LEAVE) releaseCurrentThread();
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = takeError(error, "pipeline error");
      context.hop.post([text = std::move(text)](PeerConnection& pc) {
        if (!pc.impl_->closed && pc.impl_->events.onError) pc.impl_->events.onError(text);
      });
    }
    // Dropping is ours to do: a kept message holds its source, and with it the whole pipeline, its
    // ICE thread and its sockets, for ever.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
};

// Failures before webrtcbin is in the pipeline mark the connection closed, so the destructor's
// close() returns at once; later failures leave it open, so the destructor takes the pipeline
// down.
std::shared_ptr<PeerConnection> PeerConnection::create(Executor loop, const PeerConnectionConfig& config,
                                                       PeerConnectionEvents events, const std::string& channelLabel) {
  std::call_once(gstInitOnce, [] { gst_init(nullptr, nullptr); });
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<Impl>(loop);
  Impl& impl = *pc->impl_;
  impl.events = std::move(events);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  if (!pipeline) {
    impl.closed = true;
    throw std::runtime_error("Unable to create a GStreamer pipeline");
  }
  // gst_pipeline_new gives a floating reference; ref_sink makes it the one that `pipeline` owns.
  impl.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  impl.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl.webrtc) {
    impl.closed = true;
    throw std::runtime_error(
        "GStreamer's webrtcbin is not available (install gstreamer1.0-plugins-bad and "
        "gstreamer1.0-nice)");
  }
  // The bin takes webrtcbin's floating reference, so from here on the pipeline owns it.
  gst_bin_add(GST_BIN(impl.pipeline.get()), impl.webrtc);

  if (config.stunServer) g_object_set(impl.webrtc, "stun-server", stunUri(*config.stunServer).c_str(), nullptr);

  GObject* iceAgent = nullptr;
  // g_object_get hands back a reference of its own, which `ice` drops.
  g_object_get(impl.webrtc, "ice-agent", &iceAgent, nullptr);
  if (const gst::ObjectPtr<GObject> ice(iceAgent); ice) {
    if (hasProperty(ice.get(), "ice-tcp")) g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    GObject* niceAgent = nullptr;
    if (hasProperty(ice.get(), "agent")) g_object_get(ice.get(), "agent", &niceAgent, nullptr);
    if (const gst::ObjectPtr<GObject> agent(niceAgent); agent) {
      // UPnP discovery is slow multicast traffic for nothing; connectivity-check keepalives let a
      // vanished browser show up as a failed connection in about a minute instead of never.
      if (hasProperty(agent.get(), "upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
      if (hasProperty(agent.get(), "keepalive-conncheck"))
        g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
    }
    // libnice skips loopback unless told about it, and once told about any address it uses only
    // those it was told about.
    const auto addresses = config.localAddresses.empty() ? interfaceAddresses() : config.localAddresses;
    // The signal is used only when the agent's type has it; with no addresses to add, libnice
    // keeps its own choice.
    if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice.get())) != 0)
      for (const auto& address : addresses) {
        gboolean added = FALSE;
        // `added` is only a receptacle for the signal's return value and is not read.
        g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
      }
  }

  std::weak_ptr<PeerConnection> weak = pc;
  impl.handlers.push_back(connectHop(impl.webrtc, "on-ice-candidate", G_CALLBACK(Impl::iceCandidate), loop, weak));
  impl.handlers.push_back(
      connectHop(impl.webrtc, "notify::ice-gathering-state", G_CALLBACK(Impl::gatheringState), loop, weak));
  impl.handlers.push_back(connectHop(impl.webrtc, "on-data-channel", G_CALLBACK(Impl::dataChannel), loop, weak));
  const gst::GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(impl.pipeline.get())));
  // The context is deleted by this notifier when close replaces the handler.
  gst_bus_set_sync_handler(
      bus.get(), Impl::busMessage,
      std::make_unique<Impl::BusContext>(Impl::BusContext{{loop, weak}, config.streamingCpu}).release(),
      [](gpointer data) { delete static_cast<Impl::BusContext*>(data); });

  // READY comes first so that the data channel can be created before PLAYING.
  if (gst_element_set_state(impl.pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("Unable to prepare the WebRTC pipeline");
  if (!channelLabel.empty()) {
    GObject* created = nullptr;
    // The signal returns a new reference, which `channel` drops once wrap has taken its own.
    g_signal_emit_by_name(impl.webrtc, "create-data-channel", channelLabel.c_str(), nullptr, &created);
    const gst::ObjectPtr<GObject> channel(created);
    if (!channel) throw std::runtime_error("Unable to create the data channel '" + channelLabel + "'");
    impl.channel = WebRTCDataChannel::wrap(loop, channel.get());
  }
  if (gst_element_set_state(impl.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("Unable to start the WebRTC pipeline");
  return pc;
}

// A connection whose create threw before impl_ was set has nothing to tear down.
PeerConnection::~PeerConnection() {
  if (impl_) close();
}

// Null when create got no label, and after close.
std::shared_ptr<DataChannel> PeerConnection::dataChannel() const { return impl_->channel; }

boost::asio::awaitable<std::string> PeerConnection::createOffer(std::uint64_t maxMessageSize) {
  return describe(true, maxMessageSize);
}

boost::asio::awaitable<std::string> PeerConnection::createAnswer(std::uint64_t maxMessageSize) {
  return describe(false, maxMessageSize);
}

// `self` keeps the connection alive across both suspensions; webrtcbin builds the description
// first, and the edited text is then set back as the local description.
boost::asio::awaitable<std::string> PeerConnection::describe(bool offer, std::uint64_t maxMessageSize) {
  auto self = shared_from_this();
  GstElement* webrtc = impl_->webrtc;
  const char* kind = offer ? "offer" : "answer";
  Reply reply = co_await awaitPromise(impl_->loop, [webrtc, offer](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
  });
  // Checked after resuming, because close may have run while webrtcbin was working.
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  throwIfReplyFailed(reply, offer ? "Creating the offer failed" : "Creating the answer failed");
  SessionDescription* found = nullptr;
  // Reading a boxed field gives a copy, which `created` owns.
  if (reply) gst_structure_get(reply.get(), kind, typeNamed("GstWebRTCSessionDescription"), &found, nullptr);
  const DescriptionPtr created(found);
  if (!created) throw std::runtime_error(std::string("webrtcbin gave no ") + kind);
  std::string text = addMaxMessageSize(sdpText(created->sdp), maxMessageSize);

  // Parsed again from the edited text, so webrtcbin gets the description that the caller receives.
  const DescriptionPtr local = makeDescription(created->type, text);
  if (!local) throw std::runtime_error("Unable to parse our own session description");
  // `local` lives in the coroutine frame until after this await, so the borrowed pointer stays
  // valid while webrtcbin uses it.
  Reply set = co_await awaitPromise(impl_->loop, [webrtc, boxed = local.get()](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-local-description", boxed, promise);
  });
  throwIfReplyFailed(set, "Setting the local description failed");
  co_return text;
}

// Bad input throws invalid_argument before webrtcbin is touched; "answer", for example, is mapped
// through the nicks of GstWebRTCSDPType.
boost::asio::awaitable<void> PeerConnection::setRemoteDescription(const std::string& type, const std::string& sdp) {
  auto self = shared_from_this();
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  const int typeValue = enumValue(typeNamed("GstWebRTCSDPType"), type);
  if (typeValue < 0) throw std::invalid_argument("Unknown session description type: " + type);
  const DescriptionPtr remote = makeDescription(typeValue, sdp);
  if (!remote) throw std::invalid_argument("The session description does not parse");
  GstElement* webrtc = impl_->webrtc;
  Reply set = co_await awaitPromise(impl_->loop, [webrtc, boxed = remote.get()](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-remote-description", boxed, promise);
  });
  throwIfReplyFailed(set, "Setting the remote description failed");
}

std::optional<std::string> PeerConnection::localDescription() const {
  if (impl_->closed) return std::nullopt;
  return descriptionText(impl_->webrtc, "local-description");
}

bool PeerConnection::hasRemoteDescription() const {
  if (impl_->closed) return false;
  // The description is turned into text only to learn whether it is set.
  return descriptionText(impl_->webrtc, "remote-description").has_value();
}

// Reads the mid attribute of the given media line of the local description, for example "0" from
// "a=mid:0"; nullopt when the description is unset, the index is out of range or the line has no
// mid.
std::optional<std::string> PeerConnection::midOf(unsigned mlineIndex) const {
  if (impl_->closed) return std::nullopt;
  const DescriptionPtr local = descriptionProperty(impl_->webrtc, "local-description");
  if (!local || mlineIndex >= gst_sdp_message_medias_len(local->sdp)) return std::nullopt;
  const GstSDPMedia* media = gst_sdp_message_get_media(local->sdp, mlineIndex);
  if (const gchar* value = gst_sdp_media_get_attribute_val(media, "mid")) return value;
  return std::nullopt;
}

// Searches the remote description's media lines in order and returns the first index whose mid
// matches.
std::optional<unsigned> PeerConnection::mlineIndexOf(const std::string& mid) const {
  if (impl_->closed) return std::nullopt;
  const DescriptionPtr remote = descriptionProperty(impl_->webrtc, "remote-description");
  if (!remote) return std::nullopt;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i) {
    const gchar* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
    if (value && mid == value) return i;
  }
  return std::nullopt;
}

void PeerConnection::addIceCandidate(unsigned mlineIndex, const std::string& candidate) {
  if (impl_->closed) throw std::runtime_error("The peer connection was closed");
  // The signal gives no result, so a candidate that webrtcbin rejects is not reported here.
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mlineIndex, candidate.c_str());
}

std::string PeerConnection::connectionState() const {
  if (impl_->closed) return "closed";
  // Read on the loop; reading it from webrtcbin's own threads can deadlock.
  return enumNick(impl_->webrtc, "connection-state");
}

// The steps run in this order: mark closed, detach the channel, disconnect the handlers, flush the
// SCTP encoder, stop the pipeline, remove the bus handler and drop the pipeline.
void PeerConnection::close() {
  Impl& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  if (impl.channel) impl.channel->detach();
  for (auto id : impl.handlers) g_signal_handler_disconnect(impl.webrtc, id);
  impl.handlers.clear();
  // With the browser gone, the SCTP encoder can sit in a send that waits for room for minutes and
  // hold the state change with it; flushing its inputs lets it go.
  const gst::IteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(impl.webrtc)));
  // One GValue is reused for every element and reset after each, so each element's reference is
  // released before the next one is read.
  gst::Value item;
  while (gst_iterator_next(elements.get(), &item.value) == GST_ITERATOR_OK) {
    // The GValue holds the element's reference; g_value_get_object adds none.
    auto* element = GST_ELEMENT(g_value_get_object(&item.value));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
      const gst::IteratorPtr pads(gst_element_iterate_sink_pads(element));
      gst::Value pad;
      while (gst_iterator_next(pads.get(), &pad.value) == GST_ITERATOR_OK) {
        // A flush-start event on each sink pad makes a send that is waiting for room return.
        gst_pad_send_event(GST_PAD(g_value_get_object(&pad.value)), gst_event_new_flush_start());
        g_value_reset(&pad.value);
      }
    }
    g_value_reset(&item.value);
  }

  // The state change posts messages; the bus handler drops them all (kept, they would hold the
  // pipeline alive through their sources) and sees each streaming thread leave, so that it goes
  // back to its pool released from this connection's core.
  gst_element_set_state(impl.pipeline.get(), GST_STATE_NULL);
  const gst::GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(impl.pipeline.get())));
  // Replacing the sync handler runs its notifier, which deletes the BusContext.
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  // A flushing bus drops any message still queued and refuses new ones, so none of them keeps the
  // pipeline alive.
  gst_bus_set_flushing(bus.get(), TRUE);
  // Drops our last reference on the pipeline, and with it webrtcbin.
  impl.pipeline.reset();
  impl.webrtc = nullptr;
  impl.channel.reset();
}

}  // namespace tvx
