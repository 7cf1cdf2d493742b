// The tunnel runner: given the local server's port, a public link that reaches it for as long
// as the runner's scope lasts. The base runner uses the built-in bore relay; other runner kinds
// change where the tunnel goes by overriding createClient / createTunnelThread / getTunnelType.
//
// Typical use (the share flow):
//   TunnelRunner runner(fileSize);                 // stop() runs when the scope ends
//   auto [domain, link] = runner.start(port);      // throws ConnectionError on failure
//
// Errors of start():
//   std::runtime_error "Tunnel already started"            start twice without stop
//   ConnectionError "Cannot connect to any Talvero server."  built-in relay unreachable (probe)
//   ConnectionError "Tunnel connection failed"              the thread failed without an error, or
//                                                            the client's connect failed (a TunnelFailure
//                                                            naming why), as soon as it fails
//   ConnectionError "Tunnel server timeout."                 no result in time
//   the client's own error when its connect raised; anything else unchanged.
// The probe's and the bore client's failures are TunnelFailures: their reason() tells the sharer
// what went wrong (a refused secret, an untrusted certificate...).
//
// Every runner kind keeps two things the share needs: cancelStart() gives up the wait for the
// tunnel from another thread (Ctrl+C need not sit out the two-minute limit), and drainOnRelease()
// lets relayed downloads that the server has finished writing reach the recipient before the
// tunnel closes (shutting the client down cancels every relayed connection at once).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/CancelToken.h"
#include "core/Errors.h"
#include "core/Kernel.h"
#include "core/Kinds.h"

namespace tvx {

// A tunnel that could not be opened, with the reason in words for the sharer ("the relay
// refused this program's secret"); what() is the text for the log.
class TunnelFailure : public ConnectionError {
 public:
  TunnelFailure(const std::string& message, std::string reason)
      : ConnectionError(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Words for the sharer on why a connection to a relay failed: untrusted certificate, certificate
// for another name, refused connection, no answer, unknown host...
std::string connectFailureReason(const std::exception& error);
// The reason for an "Error" message of the relay in answer to our opening of the tunnel.
std::string relayRefusalReason(const std::string& relayText);

// Waits and limits of the tunnel subsystem. The defaults are the program's; tests shorten them.
struct TunnelTimeouts {
  std::chrono::milliseconds start{120'000};   // first result of the tunnel thread
  std::chrono::milliseconds probe{5'000};     // reachability probe of the built-in relay
  std::chrono::milliseconds kill{2'000};      // client shutdown scheduled by kill()
  std::chrono::milliseconds join{5'000};      // tunnel thread end during clean-up
  std::chrono::milliseconds network{60'000};  // the bore client's connect and reply limit
  std::chrono::milliseconds drain{4'000};     // relayed connections finishing, after drainOnRelease()
};

// Further named options handed by createClient to the client it makes.
struct ClientOptions {
  std::optional<std::size_t> bufferSize;                    // bytes per relayed read (8192)
  std::optional<std::chrono::milliseconds> networkTimeout;  // else TunnelTimeouts::network
  // Sees the client's log lines with their level (diagnostics and tests).
  std::function<void(LogLevel, const std::string&)> logTap;
};

// Anything a runner can create as its client: the bore client, an external tunnel program...
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
};

// (success, tunnel URL): put once by the tunnel thread.
using TunnelResult = std::pair<bool, std::optional<std::string>>;

// A thread-safe queue shared by the runner and its tunnel thread.
class TunnelResultQueue {
 public:
  void put(TunnelResult result);
  // The first result, or nullopt when none arrives within the timeout.
  std::optional<TunnelResult> get(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<TunnelResult> result_;
};

// The thread a runner runs its client on. Puts exactly one of: (true, URL) when the tunnel is
// up; (false, none) after recording its error; nothing when the client merely failed.
class TunnelThread {
 public:
  virtual ~TunnelThread() = default;
  virtual void start() = 0;
  virtual void kill() = 0;                                   // ends the client, returns within seconds
  virtual bool join(std::chrono::milliseconds timeout) = 0;  // true when the thread has ended
  virtual bool isAlive() const = 0;
  virtual std::exception_ptr error() const = 0;  // the error that ended the thread, if any
  // Waits, up to the limit, for the connections the client relays to finish; from here on the
  // tunnel ending counts as stopped, not lost. Threads whose client relays nothing in this
  // process return at once.
  virtual void drain(std::chrono::milliseconds /*limit*/) {}
};

class TunnelRunner {
 public:
  explicit TunnelRunner(std::uint64_t fileSize, TunnelTimeouts timeouts = {});
  virtual ~TunnelRunner();  // stop()
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // "default" for the built-in relay; the share flow names other kinds to the user.
  virtual std::string getTunnelType() const { return "default"; }

  // A client, not yet connected. The base probes the built-in relay and makes a BoreClient.
  virtual std::shared_ptr<TunnelClient> createClient(int localPort, const ClientOptions& options = {});
  // A not yet started thread running the client, and the queue it reports to.
  virtual std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient> client);

  // (domain, link): the public host (with ":port" when the URL has one) and the public base
  // address, ending with "/". Throws; has cleaned up before throwing.
  std::pair<std::string, std::string> start(int localPort);
  // Shuts the tunnel down; safe when none runs. The runner can be started again afterwards.
  void stop();

  // Callable from any thread: makes a start() in progress, and every later one, fail at once
  // with ConnectionError "Tunnel connection failed" (after cleaning up), or with
  // net::CancelledError when it cancels a request that createClient was making. Runner kinds
  // that hand work to a runner of their own pass it on.
  virtual void cancelStart();
  // The next release (stop, or the end of the runner's scope) first waits, up to
  // TunnelTimeouts::drain, for relayed connections to finish.
  void drainOnRelease() { drainNext_ = true; }

  std::uint64_t fileSize() const { return fileSize_; }
  const TunnelTimeouts& timeouts() const { return timeouts_; }

  // Runs on the tunnel thread when a tunnel that was up ends by itself (the relay closed the
  // control connection), never when stop() ends it. The client is not reconnected: the relay
  // would give it another public port, so the link would change anyway. Set before start().
  // The handler should own what it touches: it can still run while a derived runner is being
  // destroyed (the base's destructor stops the tunnel).
  void setLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }

 protected:
  // For runner kinds that stand in for another runner: its file size and limits. Throws
  // std::invalid_argument "The base runner kind made no runner" for a null one.
  explicit TunnelRunner(const std::unique_ptr<TunnelRunner>& base);
  void _cleanup();
  // Cancelled by cancelStart(): for the requests a derived createClient makes on the way.
  const CancelToken& startCancelToken() const { return startCancel_; }
  // What setLostHandler set, for runner kinds that hand thread creation to another runner.
  const std::function<void()>& lostHandler() const { return lostHandler_; }
  // A bore client to the relay with the given unscrambled secret, and the caller's options.
  std::shared_ptr<TunnelClient> makeBoreClient(int localPort, const std::string& relayHost, const std::string& secret,
                                               const ClientOptions& options) const;
  LoggerPtr logger_;

 private:
  std::uint64_t fileSize_;
  TunnelTimeouts timeouts_;
  std::function<void()> lostHandler_;
  std::mutex lock_;
  std::shared_ptr<TunnelThread> tunnelThread_;
  std::atomic<bool> drainNext_{false};

  std::mutex cancelMutex_;  // never held together with lock_
  bool cancelled_ = false;
  std::weak_ptr<TunnelResultQueue> startQueue_;  // the queue start() waits on
  CancelToken startCancel_;
};

// The kind (TunnelRunnerFactory, core/Kinds.h) of a runner class T with the constructor
// T(std::uint64_t fileSize); runner kinds are chosen at run time this way.
template <class T>
TunnelRunnerFactory tunnelRunnerClassOf() {
  return [](std::uint64_t fileSize) -> std::unique_ptr<TunnelRunner> { return std::make_unique<T>(fileSize); };
}

// The program's XOR routine that unscrambles relay secrets, keyed with TUNNEL_SECRET_KEY.
std::string decryptXOR(const std::string& text);
std::string decryptXOR(const std::string& text, const std::string& key);

// Built-in relay settings, each overridable from the environment:
// TVX_BUILTIN_TUNNEL, TVX_BUILTIN_TUNNEL_SECRET (base64 of the scrambled secret), TVX_TUNNEL_SECRET_KEY.
std::string builtinTunnelHost();
std::string tunnelSecretKey();
std::string builtinTunnelSecret();  // unscrambled; empty when none is configured

// The reachability probe: HTTPS GET of "/" on the host; any HTTP answer counts. Honours
// TVX_CONNECT_TO and SSL_CERT_FILE. A cancelled token ends it at once as not reachable.
bool probeHttps(const std::string& host, std::chrono::milliseconds timeout, const CancelToken& cancel = {});
// The same probe: nullopt when the host answered, else why it did not (connectFailureReason).
std::optional<std::string> probeFailure(const std::string& host, std::chrono::milliseconds timeout,
                                        const CancelToken& cancel = {});

}  // namespace tvx
