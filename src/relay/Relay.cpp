/*
 * Runs the TLS relay: an accept loop takes TCP connections, caps how many are in their handshake
 * overall and per address, and hands each to handle, which routes by the TLS server name after the
 * handshake. The bare relay host gets a status page. Label 0 carries the client protocol, where a
 * control connection sending Hello opens a tunnel on a port and a data connection sending Accept
 * claims a waiting visitor. A numeric label is the public side, where a visitor is announced to
 * its tunnel's client by id and then pumped both ways with the data connection that claims it.
 * Impl holds the shared state (tunnels by port, pending visitors by id, per-address counts, live
 * streams), and Lease objects give counts back whenever a connection ends.
 */
#include "relay/Relay.h"

#include <openssl/ssl.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "net/AsyncEvent.h"
#include "net/AsyncIo.h"
#include "net/Describe.h"
#include "tunnel/Authenticator.h"
#include "tunnel/DelimitedStream.h"

namespace tvx::relay {

namespace {

std::string lower(std::string text) {
  // Goes through unsigned char because std::tolower on a negative char value is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

nlohmann::json message(const char* type, nlohmann::json value) {
  // Builds a one-key object: message("Hello", 5) gives {"Hello":5}, the frame shape the protocol
  // side sends and expects.
  nlohmann::json m = nlohmann::json::object();
  m[type] = std::move(value);
  return m;
}

// Bound on the request head read for the status page or the ended page; reading stops once this
// many bytes have arrived, even with no header end.
constexpr std::size_t MAX_PROBE_REQUEST = 8192;
// Heap memory goes back to the system once the open connections have fallen to half their peak
// and at least this many have closed (each holds about 70 KiB of TLS buffers while open).
constexpr std::size_t TRIM_AFTER_CLOSED = 256;
constexpr std::chrono::seconds TRIM_DELAY{1};  // lets a crowd finish leaving first
// Files the relay needs besides connections: standard streams, listener, epoll, timer and event fds.
constexpr std::size_t FIXED_FILES = 32;

// What per-address limits count against: the IPv4 address, or the /64 of an IPv6 address (one
// subscriber usually gets a whole /64).
std::string addressKey(const asio::ip::address& address) {
  if (!address.is_v6()) return address.to_string();
  const auto v6 = address.to_v6();
  // A v4-mapped address counts as its IPv4 form, so an IPv4 client gets the same key whichever
  // socket family it arrives on.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroes the interface half: 2001:db8:1:2:aaaa:: and 2001:db8:1:2:bbbb:: both give the key
  // 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t openFileLimit() {
  rlimit limit{};
  // A limit that cannot be read, or has none, is taken as 1,048,576 files, so the budgets derived
  // from it stay finite.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool outOfResources(const boost::system::error_code& code) {
  // Errors that mean the process or system is out of files or memory; acceptLoop pauses on these
  // rather than retrying at once.
  return code == asio::error::no_descriptors || code == asio::error::no_buffer_space ||
         code == asio::error::no_memory || code == boost::system::errc::too_many_files_open_in_system;
}

// Gives one unit of a counted resource back when reset or destroyed.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::function<void()> release) : release_(std::move(release)) {}
  // The moved-from lease is left with no callback, so only one of the two ever releases the unit.
  Lease(Lease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      // Releases this lease's own unit before taking over the other's.
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reset(); }
  void reset() {
    // exchange clears the callback before calling it, so reset and the destructor together release
    // at most once.
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

}  // namespace

ServerName classifyServerName(const std::string& rawName, const std::string& rawHost) {
  const std::string name = lower(rawName);
  const std::string host = lower(rawHost);
  ServerName result;
  // Case is ignored; an empty name or host gives the default-built result.
  if (host.empty() || name.empty()) return result;
  if (name == host) {
    result.kind = ServerName::Kind::Status;
    return result;
  }
  // The name must be one label, a dot, then the host: for host relay.example, "8080.relay.example"
  // passes, while "xrelay.example" and ".relay.example" do not.
  if (name.size() <= host.size() + 1 || name.compare(name.size() - host.size(), host.size(), host) != 0 ||
      name[name.size() - host.size() - 1] != '.')
    return result;
  const std::string label = name.substr(0, name.size() - host.size() - 1);
  // At most 5 decimal digits, so the stoul below neither throws nor overflows.
  if (label.empty() || label.size() > 5 ||
      !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return result;
  const unsigned long value = std::stoul(label);
  // Only exactly "0" is the protocol side; a leading zero such as "080" or "00", and values above
  // 65535 such as "70000", stay unclassified, so each port has a single name.
  if (label == "0") {
    result.kind = ServerName::Kind::Protocol;
  } else if (value >= 1 && value <= 65535 && label[0] != '0') {
    result.kind = ServerName::Kind::Public;
    result.port = static_cast<std::uint16_t>(value);
  }
  return result;
}

std::pair<std::string, std::uint16_t> parseListen(const std::string& text) {
  std::string address;
  std::string port;
  // Bracketed form for IPv6: "[::1]:8443" gives address "::1" and port 8443.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Port 0 passes; binding to it lets the system pick a port, which localEndpoint then reports.
  if (address.empty() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoul(port) > 65535)
    throw std::invalid_argument("--listen must be ADDRESS:PORT, got " + text);
  return {address, static_cast<std::uint16_t>(std::stoul(port))};
}

// One open tunnel: the control connection of the client that holds port, a timer for its
// heartbeats, and the ids of visitors announced to it but not yet done.
struct Tunnel {
  Tunnel(std::uint16_t p, std::shared_ptr<DelimitedStream> c)
      : port(p), control(std::move(c)), heartbeat(control->stream()->get_executor()) {}
  std::uint16_t port;
  std::shared_ptr<DelimitedStream> control;
  asio::steady_timer heartbeat;
  // Set by closeTunnel or stopAll; heartbeats stop on it and handlePublic uses it to choose the
  // ended page.
  bool closed = false;
  std::set<std::string> pending;
  Lease slot;  // in the per-address tunnel count
};

// A visitor waiting for its tunnel's client to open a data connection with its id; handlePublic,
// readAhead and claim meet through this entry.
struct Pending {
  std::uint16_t port = 0;
  net::AsyncEvent claimed;  // also set when the claim can no longer come (time-out, tunnel or visitor gone)
  std::shared_ptr<TlsStream> data;
  std::string early;  // bytes that followed the "Accept" frame
  std::string held;   // what the visitor sent before the claim
  bool visitorGone = false;
  net::AsyncEvent readAheadDone;
};

struct AddressCounts {
  // The entry is erased from perAddress once both counts are zero, so the map holds only addresses
  // with something open.
  std::size_t handshakes = 0;
  std::size_t tunnels = 0;
};

// Summed-up log lines of one kind: the first in each interval is written, the rest counted.
struct Throttle {
  // When the last written line of this kind went out; used and suppressed decide whether the next
  // is written and what it adds.
  std::chrono::steady_clock::time_point last{};
  bool used = false;
  std::size_t suppressed = 0;
};

// Leases and timers hold weak pointers to Impl, so a release or timer that runs after Impl is gone
// does nothing.
struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  Impl(asio::io_context& context, RelayConfig cfg)
      : io(context),
        config(std::move(cfg)),
        tls(ssl::context::tls_server),
        acceptor(context),
        acceptPauseTimer(context),
        trimTimer(context),
        rng(std::random_device{}()) {
    const std::size_t files = config.fileLimit ? config.fileLimit : openFileLimit();
    // Example: a limit of 1024 files leaves 992 usable, giving 248 visitors and 248 handshakes; a
    // limit of 40, not above 64, keeps half (20), giving 5 of each.
    const std::size_t usable = files > 2 * FIXED_FILES ? files - FIXED_FILES : files / 2;
    visitorBudget = std::max<std::size_t>(1, usable / 4);  // two files each: the visitor and its data connection
    // maxHandshakes of 0 means the budget is derived from the file limit.
    handshakeBudget = config.maxHandshakes ? config.maxHandshakes : std::max<std::size_t>(1, usable / 4);
  }

  asio::io_context& io;
  RelayConfig config;
  ssl::context tls;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPauseTimer;
  asio::steady_timer trimTimer;
  bool trimScheduled = false;
  std::size_t livePeak = 0;  // most connections open at once since memory was last given back
  std::unique_ptr<Authenticator> authenticator;
  std::size_t visitorBudget = 0;
  std::size_t handshakeBudget = 0;
  std::size_t handshakes = 0;
  std::size_t visitors = 0;
  std::unordered_map<std::string, AddressCounts> perAddress;
  std::map<std::string, Throttle> throttles;
  std::map<std::uint16_t, std::shared_ptr<Tunnel>> tunnels;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::set<std::shared_ptr<TlsStream>> live;
  std::mt19937 rng;
  bool stopped = false;

  void log(const std::string& line) const {
    // With a sink set, lines go there without a time stamp; otherwise to stderr with a UTC stamp,
    // the static mutex keeping concurrent writers' lines whole.
    if (config.logSink) {
      config.logSink(line);
      return;
    }
    static std::mutex mutex;
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lock(mutex);
    std::cerr << stamp << " tvx-relay: " << line << std::endl;
  }

  // For lines that a client or visitor can cause at will.
  void logLimited(const std::string& kind, const std::string& line) {
    // One Throttle per kind, created on first use. Example: with a 60 s interval, the first line
    // is written, three more within 60 s are only counted, and the next after that is written with
    // "(and 3 more like it ...)".
    auto& throttle = throttles[kind];
    const auto now = std::chrono::steady_clock::now();
    if (throttle.used && now - throttle.last < config.logInterval) {
      ++throttle.suppressed;
      return;
    }
    std::string text = line;
    if (throttle.suppressed)
      text += " (and " + std::to_string(throttle.suppressed) + " more like it in the last " +
              net::formatSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(now - throttle.last)) + " s)";
    throttle = Throttle{now, true, 0};
    log(text);
  }

  // Counts one more of a per-address resource; the lease takes it back.
  Lease addressLease(const std::string& key, std::size_t AddressCounts::*field) {
    // field is a pointer to member, so one function serves both counts; the address entry is
    // created on demand.
    ++(perAddress[key].*field);
    return Lease([weak = weak_from_this(), key, field] {
      // A lease that outlives Impl finds the weak pointer empty and skips the decrement.
      if (const auto self = weak.lock()) self->dropAddressCount(key, field);
    });
  }

  void dropAddressCount(const std::string& key, std::size_t AddressCounts::*field) {
    const auto it = perAddress.find(key);
    if (it == perAddress.end()) return;
    --(it->second.*field);
    if (it->second.handshakes == 0 && it->second.tunnels == 0) perAddress.erase(it);
  }

  std::size_t countFor(const std::string& key, std::size_t AddressCounts::*field) const {
    const auto it = perAddress.find(key);
    return it == perAddress.end() ? 0 : it->second.*field;
  }

  Lease handshakeLease(const std::string& key) {
    ++handshakes;
    // Counts both the global number in handshake and the address's share; the lease undoes both,
    // and is passed along until the connection's role is known.
    ++perAddress[key].handshakes;
    return Lease([weak = weak_from_this(), key] {
      const auto self = weak.lock();
      if (!self) return;
      --self->handshakes;
      self->dropAddressCount(key, &AddressCounts::handshakes);
    });
  }

  Lease visitorLease() {
    ++visitors;
    return Lease([weak = weak_from_this()] {
      if (const auto self = weak.lock()) --self->visitors;
    });
  }

  static int onServerName(SSL* ssl, int* alert, void* arg) {
    // Runs inside the TLS handshake: no server name, or one classifyServerName does not recognise,
    // fails the handshake with a fatal unrecognized_name alert.
    const auto* self = static_cast<const Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || classifyServerName(name, self->config.host).kind == ServerName::Kind::Unknown) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void setup() {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(config.certFile);
    tls.use_private_key_file(config.keyFile, ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(tls.native_handle(), &Impl::onServerName);
    // The callback gets this Impl back as arg; the context is a member of Impl, so the pointer
    // lives as long as the context does.
    SSL_CTX_set_tlsext_servername_arg(tls.native_handle(), this);
    // An absent or empty secret turns authentication off, and handleProtocol then skips the
    // challenge.
    if (config.secret && !config.secret->empty()) authenticator = std::make_unique<Authenticator>(*config.secret);
    const tcp::endpoint endpoint(asio::ip::make_address(config.listenAddress), config.listenPort);
    acceptor.open(endpoint.protocol());
    // Lets a restarted relay bind the address while connections of an earlier run linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  void addLive(const std::shared_ptr<TlsStream>& stream) {
    live.insert(stream);
    // The peak is what removeLive measures closings against before trimming memory.
    livePeak = std::max(livePeak, live.size());
  }

  // glibc keeps freed memory for reuse: after 10,000 tunnels had closed the relay still held
  // 700 MB. Once many connections have ended, hand what is free back to the system.
  void removeLive(const std::shared_ptr<TlsStream>& stream) {
    live.erase(stream);
#ifdef __GLIBC__
    // Example: after a peak of 1000, a trim is scheduled once 500 or fewer remain (500 closed, at
    // least 256); after a peak of 300, only once 44 or fewer remain, so 256 have closed.
    // trimScheduled keeps one timer at most.
    if (stopped || trimScheduled || live.size() * 2 > livePeak || livePeak - live.size() < TRIM_AFTER_CLOSED) return;
    trimScheduled = true;
    trimTimer.expires_after(TRIM_DELAY);
    trimTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->trimScheduled = false;
      // Resets the peak, so the next trim needs another round of closings.
      self->livePeak = self->live.size();
      malloc_trim(0);
    });
#endif
  }

  awaitable<void> acceptLoop() {
    // Keeps Impl alive for the whole life of the loop.
    auto self = shared_from_this();
    while (!stopped) {
      tcp::socket socket(io);
      boost::system::error_code failure;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, failure));
      if (failure) {
        // The acceptor was closed by stopAll, so the loop ends instead of logging.
        if (stopped || failure == asio::error::operation_aborted) break;
        if (!outOfResources(failure)) {
          logLimited("accept", "accept failed: " + failure.message());
          continue;
        }
        // Retrying at once would spin: nothing frees a file until some connection ends.
        logLimited("accept", "accept failed: " + failure.message() + "; pausing accepts for " +
                                 net::formatSeconds(config.acceptPause) + " s");
        acceptPauseTimer.expires_after(config.acceptPause);
        boost::system::error_code ignored;
        co_await acceptPauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      boost::system::error_code ec;
      const auto endpoint = socket.remote_endpoint(ec);
      // The peer may have reset between accept and this call; such a socket is dropped without a
      // log.
      if (ec) continue;  // already gone
      const std::string key = addressKey(endpoint.address());
      const std::string peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
      // Checked before any TLS work, so a refused connection is closed without a handshake.
      if (handshakes >= handshakeBudget ||
          countFor(key, &AddressCounts::handshakes) >= config.maxHandshakesPerAddress) {
        logLimited("handshakes", "connection from " + peer + " refused: " + std::to_string(handshakes) +
                                     " connections are in their handshake (" +
                                     std::to_string(countFor(key, &AddressCounts::handshakes)) + " from " + key + ")");
        net::closeSocket(socket);
        continue;
      }
      // Disables Nagle so small frames and records go out at once; a failure to set it is ignored.
      socket.set_option(tcp::no_delay(true), ec);
      auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
      addLive(stream);
      // The handshake lease moves into handle; removeLive runs however handle ends, the completion
      // handler ignoring any exception.
      asio::co_spawn(io, handle(stream, peer, key, handshakeLease(key)),
                     [self, stream](std::exception_ptr) { self->removeLive(stream); });
    }
  }

  awaitable<void> handle(std::shared_ptr<TlsStream> stream, std::string peer, std::string key, Lease handshake) {
    try {
      {
        // Scoped so the deadline covers only the handshake; its action closes the socket, which
        // makes the awaited handshake fail.
        net::Deadline deadline(io.get_executor(), config.handshakeTimeout, [stream] { net::closeSocket(*stream); });
        co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      }
      const char* rawName = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
      const ServerName name = classifyServerName(rawName ? rawName : "", config.host);
      switch (name.kind) {
        case ServerName::Kind::Protocol:
          co_await handleProtocol(stream, peer, key, std::move(handshake));
          break;
        case ServerName::Kind::Public:
          co_await handlePublic(stream, name.port, peer, std::move(handshake));
          break;
        case ServerName::Kind::Status:
          co_await handleStatus(stream);
          break;
        case ServerName::Kind::Unknown:
          net::closeSocket(*stream);
          break;
      }
    } catch (const std::exception& e) {
      // Exceptions from every role end here: logged, throttled, unless the relay is stopping, and
      // the socket is closed.
      if (!stopped) logLimited("ended", "connection from " + peer + " ended: " + e.what());
      net::closeSocket(*stream);
    }
  }

  // --- protocol side -------------------------------------------------------------------------
  awaitable<void> refuse(std::shared_ptr<DelimitedStream> frames, const std::string& reason) {
    try {
      // A failed send is swallowed so that close still runs.
      co_await frames->send(message("Error", reason));
    } catch (const std::exception&) {
    }
    co_await frames->close();
  }

  awaitable<void> handleProtocol(std::shared_ptr<TlsStream> stream, std::string peer, std::string key,
                                 Lease handshake) {
    auto frames = std::make_shared<DelimitedStream>(stream, nullptr);
    if (authenticator) {
      // A fresh id per connection, so an answer is bound to this connection's challenge.
      const std::string challenge = randomUuid();
      co_await frames->send(message("Challenge", challenge));
      const auto reply = co_await frames->recvWithTimeout(config.handshakeTimeout);
      // No reply within handshakeTimeout, an end of stream, or a non-string answer fails just as a
      // wrong answer does.
      const auto* answer = reply ? messageValue(*reply, "Authenticate") : nullptr;
      if (!answer || !answer->is_string() || !authenticator->validate(challenge, answer->get<std::string>())) {
        logLimited("authentication", "authentication failed from " + peer);
        co_await refuse(frames, "invalid secret");
        co_return;
      }
    }
    const auto first = co_await frames->recvWithTimeout(config.handshakeTimeout);
    if (!first) co_return;
    if (const auto* hello = messageValue(*first, "Hello")) {
      co_await serveControl(frames, *hello, peer, key, std::move(handshake));
    } else if (const auto* accept = messageValue(*first, "Accept")) {
      // Built before the co_await: GCC 12 destroys temporaries of a conditional inside it twice.
      std::string id;
      if (accept->is_string()) id = accept->get<std::string>();
      co_await claim(frames, std::move(id));
    } else {
      co_await refuse(frames, "unexpected initial message");
    }
  }

  std::optional<std::uint16_t> freePort() {
    // First 64 random picks from 1024 to 65535, then a scan upward; nullopt only when all 64512 of
    // those ports hold tunnels.
    std::uniform_int_distribution<unsigned> pick(1024, 65535);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (!tunnels.count(port)) return port;
    }
    for (unsigned port = 1024; port <= 65535; ++port)
      if (!tunnels.count(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    return std::nullopt;
  }

  awaitable<void> serveControl(std::shared_ptr<DelimitedStream> frames, const nlohmann::json& hello, std::string peer,
                               std::string key, Lease handshake) {
    // The Hello value is the wanted port, 0 asking for any free one.
    if (!hello.is_number_integer() || hello.get<long long>() < 0 || hello.get<long long>() > 65535) {
      co_await refuse(frames, "invalid port");
      co_return;
    }
    if (config.maxTunnelsPerAddress && countFor(key, &AddressCounts::tunnels) >= config.maxTunnelsPerAddress) {
      logLimited("tunnels", "tunnel refused to " + peer + ": " + key + " holds " +
                                std::to_string(config.maxTunnelsPerAddress) + " tunnels");
      co_await refuse(frames, "too many tunnels from this address");
      co_return;
    }
    std::optional<std::uint16_t> port;
    // A port below 1024 can be asked for explicitly; only the automatic pick keeps to 1024 and up.
    if (const auto requested = hello.get<long long>(); requested != 0) {
      if (!tunnels.count(static_cast<std::uint16_t>(requested))) port = static_cast<std::uint16_t>(requested);
    } else {
      port = freePort();
    }
    if (!port) {
      // One text whether someone else holds the port or none is left: tells nobody whose ports are open.
      co_await refuse(frames, "port not available");
      co_return;
    }
    auto tunnel = std::make_shared<Tunnel>(*port, frames);
    tunnel->slot = addressLease(key, &AddressCounts::tunnels);
    tunnels[*port] = tunnel;
    // From here the connection no longer counts as a handshake, freeing its place in the global
    // and per-address handshake budgets.
    handshake.reset();
    log("tunnel " + std::to_string(*port) + " opened by " + peer);
    try {
      co_await frames->send(message("Hello", *port));
      // Heartbeats run beside the read loop below and stop once the tunnel is closed.
      asio::co_spawn(io, heartbeats(tunnel), asio::detached);
      // The client sends nothing more on this connection; reading detects its end.
      while (auto unexpected = co_await frames->recv()) {
        (void)unexpected;
      }
    } catch (const std::exception& e) {
      if (!stopped) log("tunnel " + std::to_string(*port) + " control connection failed: " + e.what());
    }
    // Reached on a normal end and on failure alike, before the frames are closed.
    closeTunnel(tunnel);
    co_await frames->close();
  }

  void closeTunnel(const std::shared_ptr<Tunnel>& tunnel) {
    // Returns at once if already closed, including a tunnel that stopAll marked closed.
    if (tunnel->closed) return;
    tunnel->closed = true;
    tunnel->heartbeat.cancel();
    tunnel->slot.reset();
    // Erases only if the map still points at this tunnel.
    if (auto it = tunnels.find(tunnel->port); it != tunnels.end() && it->second == tunnel) tunnels.erase(it);
    // Public connections still waiting for this tunnel will never be claimed now.
    for (const auto& id : tunnel->pending)
      if (auto it = pending.find(id); it != pending.end()) it->second->claimed.set();
    log("tunnel " + std::to_string(tunnel->port) + " closed");
  }

  awaitable<void> heartbeats(std::shared_ptr<Tunnel> tunnel) {
    const auto beat = nlohmann::json("Heartbeat");
    while (!tunnel->closed) {
      tunnel->heartbeat.expires_after(config.heartbeatInterval);
      boost::system::error_code ec;
      try {
        co_await tunnel->heartbeat.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      if (tunnel->closed) break;
      try {
        co_await tunnel->control->send(beat);
      } catch (const std::exception&) {
        // Closing the socket makes the control reader's recv fail, and serveControl then calls
        // closeTunnel.
        net::closeSocket(*tunnel->control->stream());  // the control reader ends the tunnel
        break;
      }
    }
  }

  awaitable<void> claim(std::shared_ptr<DelimitedStream> frames, std::string id) {
    const auto it = pending.find(id);
    // Refused when the id is unknown, already has a data stream, or its claim event is already set
    // (time-out, visitor gone or tunnel closed).
    if (it == pending.end() || it->second->data || it->second->claimed.isSet()) {
      co_await refuse(frames, "unknown connection id");
      co_return;
    }
    // Bytes read past the Accept frame belong to the data stream, so they go with it and are
    // written to the visitor before the pump.
    it->second->early = frames->takeBuffered();
    it->second->data = frames->stream();
    // Wakes handlePublic, which takes over the stream; this coroutine then ends.
    it->second->claimed.set();
  }

  // --- public side ---------------------------------------------------------------------------
  awaitable<void> handlePublic(std::shared_ptr<TlsStream> visitor, std::uint16_t port, std::string peer,
                               Lease handshake) {
    const auto tunnelIt = tunnels.find(port);
    if (tunnelIt == tunnels.end()) {
      // Counted as a handshake until answered: reading the request lets anyone hold the
      // connection open for a while.
      co_await answerEnded(visitor, co_await readRequestHead(visitor));
      co_return;
    }
    // Once a tunnel exists the visitor counts against visitorBudget instead of the handshake
    // budgets.
    handshake.reset();
    auto tunnel = tunnelIt->second;
    if (visitors >= visitorBudget || tunnel->pending.size() >= config.maxUnclaimedPerTunnel) {
      const bool full = visitors >= visitorBudget;
      logLimited(full ? "visitors" : "unclaimed",
                 "public connection to tunnel " + std::to_string(port) + " from " + peer + " refused: " +
                     (full ? std::to_string(visitors) + " public connections are open"
                           : std::to_string(tunnel->pending.size()) + " wait for the tunnel's client"));
      net::closeSocket(*visitor);
      co_return;
    }
    const Lease slot = visitorLease();
    const std::string id = randomUuid();
    auto entry = std::make_shared<Pending>();
    entry->port = port;
    pending[id] = entry;
    tunnel->pending.insert(id);
    // readAheadDone is set whenever readAhead ends, by exception too, so the wait on it further
    // down cannot hang.
    asio::co_spawn(io, readAhead(visitor, entry), [entry](std::exception_ptr) { entry->readAheadDone.set(); });
    bool announced = true;
    try {
      co_await tunnel->control->send(message("Connection", id));
    } catch (const std::exception&) {
      // A failed announcement skips the claim wait; the visitor then gets the ended page.
      announced = false;
    }
    if (announced) {
      // On time-out the deadline sets claimed, which reads the same as any other reason the claim
      // can no longer come.
      net::Deadline deadline(io.get_executor(), config.claimTimeout, [entry] { entry->claimed.set(); });
      co_await entry->claimed.wait();
    }
    pending.erase(id);
    tunnel->pending.erase(id);
    // Set again so a readAhead still running stops at its next check; with the id gone from both
    // maps, a late Accept is refused.
    entry->claimed.set();
    if (!entry->readAheadDone.isSet()) {
      boost::system::error_code ec;
      // Cancelling makes the outstanding read fail; readAhead catches it and, since claimed is
      // already set, does not mark the visitor gone.
      visitor->lowest_layer().cancel(ec);
      co_await entry->readAheadDone.wait();
    }
    if (!entry->data) {
      // Three ends without a data stream: the visitor left, so just close; the client is gone, so
      // the ended page; or the claim timed out, so a TLS close.
      if (entry->visitorGone) {
        net::closeSocket(*visitor);
      } else if (tunnel->closed || !announced) {  // the sharer's client is gone
        co_await answerEnded(visitor, entry->held);
      } else {
        logLimited("unclaimed",
                   "public connection " + id + " to tunnel " + std::to_string(port) + " from " + peer + " not claimed");
        co_await net::closeTls(visitor);
      }
      co_return;
    }
    auto data = entry->data;
    // The data connection joins live so stopAll can close it; Forget removes it however this
    // coroutine ends.
    addLive(data);
    struct Forget {
      Impl& impl;
      std::shared_ptr<TlsStream> data;
      ~Forget() { impl.removeLive(data); }
    } forget{*this, data};
    auto done = std::make_shared<net::AsyncEvent>();
    asio::co_spawn(
        io,
        [](std::shared_ptr<TlsStream> from, std::shared_ptr<TlsStream> to, std::string early, std::size_t size,
           std::shared_ptr<net::AsyncEvent> finished) -> awaitable<void> {
          try {
            if (!early.empty()) co_await asio::async_write(*to, asio::buffer(early), asio::use_awaitable);
            co_await net::pumpBytes(*from, *to, size);
          } catch (const boost::system::system_error&) {
          }
          co_await net::closeTls(to);
          finished->set();
        }(data, visitor, std::move(entry->early), config.bufferSize, done),
        asio::detached);
    try {
      // The held bytes go first so the visitor's request reaches the client in order, then the
      // visitor-to-data pump.
      if (!entry->held.empty()) co_await asio::async_write(*data, asio::buffer(entry->held), asio::use_awaitable);
      entry->held.clear();
      co_await net::pumpBytes(*visitor, *data, config.bufferSize);
    } catch (const boost::system::system_error&) {
    }
    // Closing the data side ends the other direction; waiting for done keeps this coroutine until
    // both directions have finished.
    co_await net::closeTls(data);
    co_await done->wait();
  }

  // Takes what a visitor sends before its tunnel's client has claimed it: the request must reach
  // the data connection later, and reading is what notices a visitor who left, whose place is
  // then free at once instead of after the claim time-out. Holds at most one buffer; beyond
  // that the visitor waits for the claim.
  awaitable<void> readAhead(std::shared_ptr<TlsStream> visitor, std::shared_ptr<Pending> entry) {
    // Each read takes at most 16 KiB and never more than the room left, so held never exceeds
    // bufferSize.
    std::vector<char> chunk(std::min<std::size_t>(config.bufferSize, 16 * 1024));
    try {
      while (!entry->claimed.isSet() && entry->held.size() < config.bufferSize) {
        const std::size_t n = co_await visitor->async_read_some(
            asio::buffer(chunk.data(), std::min(chunk.size(), config.bufferSize - entry->held.size())),
            asio::use_awaitable);
        entry->held.append(chunk.data(), n);
      }
    } catch (const boost::system::system_error&) {
      // Cancelled for the claim, or the visitor is gone.
      if (!entry->claimed.isSet()) {
        entry->visitorGone = true;
        entry->claimed.set();
      }
    }
  }

  // --- pages of the relay's own ------------------------------------------------------------
  // The request line and headers, within the handshake limit (a visitor who sends nothing is cut off).
  awaitable<std::string> readRequestHead(std::shared_ptr<TlsStream> stream) {
    std::string request;
    std::array<char, 1024> chunk{};
    net::Deadline deadline(io.get_executor(), config.handshakeTimeout, [stream] { net::closeSocket(*stream); });
    // Stops at the blank line that ends the headers or at MAX_PROBE_REQUEST; an end of stream
    // throws out to the caller.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_PROBE_REQUEST) {
      const std::size_t n = co_await stream->async_read_some(asio::buffer(chunk), asio::use_awaitable);
      request.append(chunk.data(), n);
    }
    co_return request;
  }

  awaitable<void> answerPage(std::shared_ptr<TlsStream> stream, const std::string& request, const char* status,
                             const std::string& title, const std::string& text) {
    // HEAD gets the same headers, including the Content-Length of the body it does not send.
    const bool head = request.rfind("HEAD ", 0) == 0;
    const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>\n";
    std::string response =
        std::string("HTTP/1.1 ") + status +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    if (!head) response += body;
    co_await asio::async_write(*stream, asio::buffer(response), asio::use_awaitable);
    co_await net::closeTls(stream);
  }

  // A public name with no tunnel behind it (any more): a page of ours rather than a cut
  // connection, which a browser would show as its own network error.
  awaitable<void> answerEnded(std::shared_ptr<TlsStream> stream, const std::string& request) {
    co_await answerPage(stream, request, "404 Not Found", "This share has ended or the link is wrong",
                        "Ask the sender for a new link.");
  }

  awaitable<void> handleStatus(std::shared_ptr<TlsStream> stream) {
    co_await answerPage(stream, co_await readRequestHead(stream), "200 OK", "tvx relay", "This relay is running.");
  }

  void stopAll() {
    // Set first, so loops and handlers woken by the cancellations below see it and end without
    // logging.
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptPauseTimer.cancel();
    trimTimer.cancel();
    // Marks every tunnel closed and wakes its heartbeat; the control sockets are closed with the
    // other live streams below.
    for (auto& [port, tunnel] : std::map<std::uint16_t, std::shared_ptr<Tunnel>>(tunnels)) {
      tunnel->closed = true;
      tunnel->heartbeat.cancel();
    }
    // Wakes every visitor still waiting for a claim.
    for (auto& [id, entry] : pending) entry->claimed.set();
    // Closing every accepted and claimed connection fails their pending reads and writes, which
    // ends the coroutines.
    for (const auto& stream : std::set<std::shared_ptr<TlsStream>>(live)) net::closeSocket(*stream);
  }
};

RelayServer::RelayServer(asio::io_context& io, RelayConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {
  // setup throws if the certificate, key or bind fails, so construction fails with it.
  impl_->setup();
}

RelayServer::~RelayServer() = default;

tcp::endpoint RelayServer::localEndpoint() const { return impl_->acceptor.local_endpoint(); }

void RelayServer::start() { asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached); }

void RelayServer::stop() { impl_->stopAll(); }

RelayThread::RelayThread(RelayConfig config) : loop_("relay") {
  server_ = std::make_unique<RelayServer>(loop_.context(), std::move(config));
  port_ = server_->localEndpoint().port();
  server_->start();
  // The relay ends once stop() has closed everything.
  loop_.finish();
}

RelayThread::~RelayThread() {
  stop();
  // The server is destroyed only after stop has joined the loop that ran it.
  server_.reset();
}

void RelayThread::stop() {
  if (!loop_.running()) return;
  // stop runs on the relay's own loop, where the coroutines that use Impl's state run.
  loop_.post([this] { server_->stop(); });
  loop_.join();
}

}  // namespace tvx::relay
