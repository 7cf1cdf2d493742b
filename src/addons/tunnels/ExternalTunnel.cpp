/*
 * Starts a configured tunnel program and reads its merged output until a line matches the entry's
 * URL pattern. It then keeps the program running until it is stopped. An entry with a fixed URL
 * uses a client that starts no program. ExternalTunnelThread runs a client's connect and then
 * listen on a thread of its own, posts the outcome to a result queue, and reports a tunnel lost
 * after success. ExternalTunnelRunner picks the external tunnel from the provider's settings. When
 * none is picked, or its client cannot be built, it hands work to the base runner.
 */
#include "addons/tunnels/ExternalTunnel.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "addons/tunnels/TunnelRunnerProvider.h"
#include "addons/tunnels/UrlPattern.h"
#include "core/Environment.h"
#include "core/Settings.h"
#include "core/codec/Utf8.h"

namespace tvx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the wait for the URL looks whether it was shut down or the program ended.
constexpr auto POLL_STEP = 100ms;
// Lines kept for the time-out's log record: a chatty program must not make it megabytes long.
constexpr std::size_t LINES_KEPT = 40;
// Unread output the reader holds. Until the URL is known nothing may be lost, so a program that
// writes faster than its lines are searched waits on its pipe; from then on the rest is read and
// dropped, so the program never blocks on a full pipe.
constexpr std::size_t OUTPUT_KEPT = 256 * 1024;

// A failure of the program, with words for the sharer.
class ProgramFailure : public std::runtime_error {
 public:
  // what() is the text for the log. reason() holds the words for the sharer, which connect passes
  // on as the TunnelFailure's reason.
  ProgramFailure(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Uses the settings' own lookup when the settings exist, and the plain search path otherwise.
std::optional<std::filesystem::path> which(const std::string& binary) {
  if (SettingsGetter::hasInstance()) return SettingsGetter::getInstance().which(binary);
  return findExecutable(binary);
}

// For example, " \tabc \n" becomes "abc". A text of only blanks becomes empty, and the caller
// skips it.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// As Python prints a list of texts: ['one', 'two'].
std::string listText(const std::vector<std::string>& lines) {
  // The separator goes in only once something follows "[". Only the quote character is escaped:
  // {"a", "it's"} gives ['a', 'it\'s'].
  std::string out = "[";
  for (const auto& line : lines) {
    if (out.size() > 1) out += ", ";
    out += "'";
    for (char c : line) out += c == '\'' ? std::string("\\'") : std::string(1, c);
    out += "'";
  }
  return out + "]";
}

// The text as it can be shown in a message: control characters, backslashes and bytes that are
// not ASCII as \xNN, so that an escape sequence a program printed reaches no terminal; cut
// after `limit` characters of the original.
std::string shown(std::string_view text, std::size_t limit = 200) {
  // The cut counts input bytes, so one character can grow to four. Byte 0x1B, for example, is
  // written as "\x1b": the high half 1 gives '1' and the low half 11 gives 'b'.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// Default stream formatting drops trailing zeros: 1500 ms gives "1.5" and 30000 ms gives "30".
std::string seconds(std::chrono::milliseconds duration) {
  std::ostringstream out;
  out << static_cast<double>(duration.count()) / 1000;
  return out.str();
}

// Connections to 127.0.0.1:port (or [::1]:port) that their other end still holds open:
// established, or closed by our server and not yet by the tunnel program (which is then still
// passing the last bytes on). Read from the kernel's socket tables; 0 where there are none.
std::size_t openConnectionsTo(int port) {
  // Each table line holds a slot, a local and a remote address. The remote part looks like
  // "0100007F:1F90", so the hex after the last colon is the port: 0x1F90 is 8080. A table that
  // cannot be opened adds nothing, and a line that does not parse is skipped.
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      int remotePort = 0;
      try {
        remotePort = std::stoi(remote.substr(colon + 1), nullptr, 16);
      } catch (const std::exception&) {
        continue;
      }
      // 01 ESTABLISHED, 08 CLOSE_WAIT.
      if (remotePort == port && (state == "01" || state == "08")) ++count;
    }
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------
// ExternalTunnelClient
// ---------------------------------------------------------------------------
ExternalTunnelClient::ExternalTunnelClient(TunnelEntry config, int localPort)
    : config_(std::move(config)), localPort_(localPort), logger_(getLogger("tvx.tunnels.client")) {}

// A destructor must let no exception out, so a failing shutdown is only logged.
ExternalTunnelClient::~ExternalTunnelClient() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    logger_->error(std::string("Error cleaning up tunnel process: ") + e.what(), &e);
  }
}

std::vector<std::string> ExternalTunnelClient::_buildCommand() const {
  const std::string binary = config_.binary.value_or("");
  if (binary.empty())
    throw ProgramFailure("tunnel '" + config_.key + "' names no binary",
                         "the tunnel '" + config_.key + "' names no program to run");
  const auto path = which(binary);
  if (!path)
    throw ProgramFailure("binary '" + binary + "' not found in PATH",
                         "the program " + binary + " was not found on the search path");
  std::vector<std::string> command{path->string()};
  for (const auto& arg : config_.args)
    command.push_back(replaceAll(replaceAll(arg, "{port}", std::to_string(localPort_)), "{localhost}", "127.0.0.1"));
  return command;
}

// Returns -1 before connect has started a program and after _cleanup has taken it.
pid_t ExternalTunnelClient::pid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : -1;
}

// The command is built without the lock, and the program is started under it. The wait for the URL
// runs unlocked, so stop and shutdown from other threads can proceed. Every failure cleans up
// before it is rethrown as a TunnelFailure carrying the sharer's reason.
bool ExternalTunnelClient::connect() {
  const std::string binary = config_.binary.value_or(config_.key);
  try {
    const auto command = _buildCommand();
    {
      std::lock_guard lock(mutex_);
      // A shutdown that came first keeps the program from being started at all.
      if (stopped_) return false;
      Process::Options options;
      options.argv = command;
      options.output = Process::Output::MERGED;
      options.lineBufferLimit = OUTPUT_KEPT;
      options.waitWhenFull = true;
      options.terminateGrace = TERMINATE_GRACE;
      // Whatever the program starts ends with the share, even when the program exits first or
      // this process is killed.
      options.supervised = true;
      try {
        process_ = std::make_unique<Process>(std::move(options));
      } catch (const std::system_error& e) {
        throw ProgramFailure(e.what(), "the program " + binary + " could not be started (" + e.code().message() + ")");
      }
    }
    // It returns false on a shutdown during the wait, and on a time-out or read error, which
    // leaves the reason in failure_.
    if (_waitForTunnelUrl()) {
      std::lock_guard lock(mutex_);
      // A shutdown during the wait has already terminated the program, so connect reports no
      // tunnel.
      if (stopped_) return false;
      running_ = true;
      return true;
    }
    _cleanup();
    return false;
  } catch (const ProgramFailure& e) {
    _cleanup();
    throw TunnelFailure(std::string("Failed to start external tunnel: ") + e.what(), e.reason());
  } catch (const PatternError& e) {
    _cleanup();
    throw TunnelFailure(std::string("Failed to start external tunnel: ") + e.what(),
                        "the url_pattern of the tunnel '" + config_.key + "' is not a valid regular expression");
  } catch (const std::exception& e) {
    _cleanup();
    throw TunnelFailure(std::string("Failed to start external tunnel: ") + e.what(),
                        "the program " + binary + " could not be run");
  }
}

// Waits up to one second for the exit, and gives -1 while the program still runs.
int ExternalTunnelClient::exitCode(Process& process) {
  // The output ends a moment before the exit can be seen.
  if (auto status = process.wait(Clock::now() + 1s)) return *status;
  return -1;
}

// Each round takes the lock and waits at most POLL_STEP for a line, so stopped_ is looked at about
// ten times a second. For example, a deadline 30 s away takes about 300 rounds if the program
// stays silent.
std::optional<std::string> ExternalTunnelClient::nextLine(Clock::time_point deadline) {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (stopped_ || !process_) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    if (auto line = process_->readLine(std::min(now + POLL_STEP, deadline))) return line;
    // An exit seen while output is still open uses that status directly. Ended output whose exit
    // is not yet visible (code -1) keeps polling until the deadline.
    if (process_->outputEnded() || process_->exitStatus()) {
      const int code = process_->outputEnded() ? exitCode(*process_) : *process_->exitStatus();
      if (code >= 0) {
        const std::string binary = config_.binary.value_or(config_.key);
        throw ProgramFailure("Tunnel process exited with code: " + std::to_string(code),
                             "the program " + binary + " ended (exit code " + std::to_string(code) +
                                 ") before showing its public address");
      }
    }
  }
}

// Building the pattern can throw PatternError, which connect turns into a url_pattern reason. Only
// the newest LINES_KEPT pieces are kept for the time-out record.
bool ExternalTunnelClient::_waitForTunnelUrl() {
  const UrlPattern pattern(config_.urlPattern);
  // The entry's time-out holds however the program behaves: silent, or printing lines that never
  // carry the URL.
  const auto deadline = Clock::now() + config_.timeout;
  std::vector<std::string> seen;
  while (Clock::now() < deadline) {
    std::optional<std::string> line;
    try {
      line = nextLine(deadline);
    } catch (const ProgramFailure&) {
      throw;
    } catch (const std::exception& e) {
      logger_->error(std::string("Error reading tunnel output: ") + e.what(), &e);
      // Leaves the loop for the same record and failure as a time-out.
      break;
    }
    // No line means either the deadline passed or a shutdown happened. Only the deadline leads to
    // the time-out record below.
    if (!line) {
      std::lock_guard lock(mutex_);
      if (stopped_ || !process_) return false;  // shut down meanwhile
      break;
    }
    // Universal line endings: a lone "\r" (a progress display) ends a line too.
    std::istringstream pieces(toValidUtf8(*line));
    for (std::string piece; std::getline(pieces, piece, '\r');) {
      piece = trim(piece);
      if (piece.empty()) continue;
      seen.push_back(piece);
      // Drops the oldest piece so at most LINES_KEPT remain.
      if (seen.size() > LINES_KEPT) seen.erase(seen.begin());
      std::optional<std::string> match;
      try {
        match = pattern.search(piece);
      } catch (const PatternError& e) {
        logger_->error(std::string("Error reading tunnel output: ") + e.what(), &e);
        continue;
      }
      if (!match) continue;
      std::string url = normaliseTunnelUrl(*match);
      if (url.empty()) continue;
      // Printed to the sharer and handed to recipients: nothing but a plain web address.
      if (!isPlainHttpUrl(url)) {
        const std::string binary = config_.binary.value_or(config_.key);
        throw ProgramFailure("Refused tunnel URL: \"" + shown(url) + "\"",
                             "the program " + binary +
                                 " showed an address that is not a plain http:// or https:// URL (\"" + shown(url) +
                                 "\"); check the url_pattern of the tunnel '" + config_.key + "'");
      }
      logger_->debug("Extracted tunnel URL: " + url);
      std::lock_guard lock(mutex_);
      publicUrl_ = std::move(url);
      // Once the URL is known, the reader reads the rest and drops it, so the program never blocks
      // on a full pipe.
      if (process_) process_->waitWhenFull(false);
      return true;
    }
  }
  logger_->error("Timeout waiting for tunnel URL. Output: " + listText(seen));
  failure_ = std::make_exception_ptr(
      TunnelFailure("Timeout waiting for tunnel URL", "the program " + config_.binary.value_or(config_.key) +
                                                          " did not show its public address within " +
                                                          seconds(config_.timeout) + " s"));
  return false;
}

std::exception_ptr ExternalTunnelClient::connectFailure() const { return failure_; }

std::optional<std::string> ExternalTunnelClient::getTunnelURL() const {
  std::lock_guard lock(mutex_);
  return publicUrl_;
}

// Wakes at least once a second, or at once on stop. It returns when running_ is cleared or the
// program has been taken away, and throws once the program has exited while still running.
void ExternalTunnelClient::listen() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!running_ || !process_) return;
    if (const auto status = process_->exitStatus())
      throw std::runtime_error("Tunnel process exited with code: " + std::to_string(*status));
    changed_.wait_for(lock, 1s, [this] { return !running_; });
  }
}

// Only clears running_ so listen returns. The program keeps running until _cleanup.
void ExternalTunnelClient::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
}

void ExternalTunnelClient::shutdown() {
  stop();
  _cleanup();
}

// Polls every 50 ms until no connection to the server's port is held open or the limit passes. A 2
// s limit means at most about 40 checks. The program is not stopped here.
void ExternalTunnelClient::drain(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (openConnectionsTo(localPort_) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

// The program is taken out under the lock and terminated outside it, so pid and nextLine are not
// blocked during the grace time. stopped_ stays set, so a later connect returns false. A second
// call finds no program and returns.
void ExternalTunnelClient::_cleanup() {
  std::unique_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    process = std::move(process_);
  }
  changed_.notify_all();
  if (!process) return;
  try {
    // Terminate the program and whatever it started, wait, then kill what is left.
    process->terminate(TERMINATE_GRACE);
  } catch (const std::exception& e) {
    logger_->error(std::string("Error cleaning up tunnel process: ") + e.what(), &e);
  }
}

// ---------------------------------------------------------------------------
// StaticURLTunnelClient
// ---------------------------------------------------------------------------
StaticURLTunnelClient::StaticURLTunnelClient(TunnelEntry config, int localPort)
    : config_(std::move(config)),
      localPort_(localPort),
      publicUrl_(replaceAll(config_.url, "{port}", std::to_string(localPort_))),
      logger_(getLogger("tvx.tunnels.client")) {}

// Only checks the URL, into which {port} was put at construction. No program is run, and running_
// makes listen wait until stop.
bool StaticURLTunnelClient::connect() {
  if (!isPlainHttpUrl(publicUrl_)) {
    logger_->error("Invalid fixed URL: " + publicUrl_);
    failure_ = std::make_exception_ptr(
        TunnelFailure("Invalid fixed URL: " + publicUrl_, "the fixed URL \"" + publicUrl_ + "\" of the tunnel '" +
                                                              config_.key + "' is not an http:// or https:// address"));
    return false;
  }
  std::lock_guard lock(mutex_);
  running_ = true;
  return true;
}

std::exception_ptr StaticURLTunnelClient::connectFailure() const { return failure_; }

// Blocks until stop and never throws: a fixed URL cannot be lost.
void StaticURLTunnelClient::listen() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
}

void StaticURLTunnelClient::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// ExternalTunnelThread
// ---------------------------------------------------------------------------
ExternalTunnelThread::ExternalTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue,
                                           std::shared_ptr<BlockingTunnelClient> client, std::function<void()> onLost)
    : resultQueue_(std::move(resultQueue)),
      client_(std::move(client)),
      onLost_(std::move(onLost)),
      logger_(getLogger("tvx.tunnels.thread")) {}

// Kill makes the client's connect or listen return, so the join below can finish.
ExternalTunnelThread::~ExternalTunnelThread() {
  if (!thread_.joinable()) return;
  kill();
  thread_.join();
}

// A second start throws. The thread uses this object, which the destructor keeps alive by joining.
void ExternalTunnelThread::start() {
  std::lock_guard lock(mutex_);
  if (started_) throw std::runtime_error("Tunnel thread already started");
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

// On success the URL is posted before listen blocks. A false connect posts a failure only when the
// client gives a reason, and stores the error first so a reader of the queue finds it. A false
// connect after a shutdown posts nothing. Every path ends by setting done_ for join.
void ExternalTunnelThread::run() {
  bool connected = false;
  try {
    connected = client_->connect();
    if (connected) {
      resultQueue_->put({true, client_->getTunnelURL()});
      client_->listen();
    } else {
      logger_->error("Failed to connect to the server. Exiting.");
      // The runner stops waiting at once and passes the reason on, instead of sitting out its limit.
      if (auto failure = client_->connectFailure()) {
        {
          std::lock_guard lock(mutex_);
          e_ = failure;
        }
        resultQueue_->put({false, std::nullopt});
      }
    }
  } catch (const std::exception& ex) {
    bool killed = false;
    {
      std::lock_guard lock(mutex_);
      e_ = std::current_exception();
      killed = killed_;
    }
    resultQueue_->put({false, std::nullopt});
    if (!killed) logger_->error(std::string("Tunnel failed: ") + ex.what(), &ex);
    // Ends the program even when it was listen that threw.
    kill();
    // Only a tunnel that had connected and ended without kill or drain counts as lost. A handler
    // that throws is logged, not passed on.
    if (connected && !killed) {
      logger_->warning("The tunnel ended without being stopped: the public link no longer works");
      if (onLost_) {
        try {
          onLost_();
        } catch (const std::exception& lostError) {
          logger_->error(std::string("Reporting the lost tunnel failed: ") + lostError.what(), &lostError);
        }
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
}

// killed_ is set first, so the exception the shutdown causes in run is treated as asked for: not
// logged, and not reported as lost. stop is still called when shutdown throws.
void ExternalTunnelThread::kill() {
  {
    std::lock_guard lock(mutex_);
    killed_ = true;
  }
  try {
    client_->shutdown();
  } catch (const std::exception& e) {
    logger_->debug(std::string("Error during tunnel shutdown: ") + e.what());
  }
  client_->stop();
}

// Marks the tunnel as ended on purpose, so closing connections during the wait do not report it
// lost. The program itself keeps running.
void ExternalTunnelThread::drain(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    killed_ = true;
  }
  client_->drain(limit);
}

// Returns true when the thread was never started. It returns false when called from the thread
// itself, which cannot join itself, or when done_ is not reached within the timeout. The join runs
// without the lock.
bool ExternalTunnelThread::join(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  if (!ended_.wait_for(lock, timeout, [this] { return done_; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

bool ExternalTunnelThread::isAlive() const {
  std::lock_guard lock(mutex_);
  return started_ && !done_;
}

std::exception_ptr ExternalTunnelThread::error() const {
  std::lock_guard lock(mutex_);
  return e_;
}

// ---------------------------------------------------------------------------
// ExternalTunnelRunner
// ---------------------------------------------------------------------------
ExternalTunnelRunner::ExternalTunnelRunner(std::unique_ptr<TunnelRunner> base,
                                           std::shared_ptr<const TunnelRunnerProvider> provider)
    : TunnelRunner(base),
      base_(std::move(base)),
      provider_(std::move(provider)),
      tunnelsLogger_(getLogger("tvx.tunnels.runner")) {
  // The provider is checked before _getPreferredTunnel reads its settings.
  if (!provider_) throw std::invalid_argument("No tunnel provider");
  preferredTunnel_ = _getPreferredTunnel();
}

// The order is: DEFAULT_TUNNEL means builtin; then the preferred tunnel if usable; then the
// fallback order up to its first usable key or DEFAULT_TUNNEL; then the first usable tunnel. For
// example, preferred "a" unusable, fallback ["b", DEFAULT_TUNNEL, "c"] and usable ["c"] give
// builtin, because "c" is never reached.
std::optional<std::string> ExternalTunnelRunner::_getPreferredTunnel() const {
  const std::string preferred = preferredTunnelOf(provider_->_getSettings());
  if (preferred == DEFAULT_TUNNEL) return std::nullopt;
  const auto usable = provider_->getAvailableTunnels();
  const auto isUsable = [&usable](const std::string& key) {
    return std::find(usable.begin(), usable.end(), key) != usable.end();
  };
  if (isUsable(preferred)) {
    tunnelsLogger_->debug("Using preferred tunnel: " + preferred);
    return preferred;
  }
  for (const auto& key : fallbackOrderOf(provider_->_getSettings())) {
    if (key == DEFAULT_TUNNEL) return std::nullopt;
    if (isUsable(key)) {
      tunnelsLogger_->debug("Using fallback tunnel: " + key + " (preferred '" + preferred + "' not available)");
      return key;
    }
  }
  if (!usable.empty()) {
    tunnelsLogger_->debug("Using first available tunnel: " + usable.front() + " (preferred '" + preferred +
                          "' not available)");
    return usable.front();
  }
  tunnelsLogger_->debug("No external tunnels available, falling back to builtin (preferred '" + preferred +
                        "' not available)");
  return std::nullopt;
}

// A non-empty string "name" in the tunnel's config wins. Otherwise the key is used, or the base
// runner's type when no external tunnel was picked.
std::string ExternalTunnelRunner::getTunnelType() const {
  if (!preferredTunnel_) return base_->getTunnelType();
  const auto config = provider_->getTunnelConfig(*preferredTunnel_);
  if (config && config->is_object()) {
    const auto name = config->find("name");
    if (name != config->end() && name->is_string() && !name->get<std::string>().empty())
      return name->get<std::string>();
  }
  return *preferredTunnel_;
}

// Throws when the provider has no config for the tunnel, and createClient then falls back.
std::shared_ptr<BlockingTunnelClient> ExternalTunnelRunner::_createExternalClient(int localPort) const {
  const std::string name = preferredTunnel_.value_or("");
  const auto config = provider_->getTunnelConfig(name);
  if (!config) throw std::runtime_error("No config found for tunnel: " + name);
  TunnelEntry entry = readTunnelEntry(name, *config);
  if (entry.isFixedUrl()) return std::make_shared<StaticURLTunnelClient>(std::move(entry), localPort);
  return std::make_shared<ExternalTunnelClient>(std::move(entry), localPort);
}

// Only building the client falls back here. A later connect failure reaches the thread instead.
std::shared_ptr<TunnelClient> ExternalTunnelRunner::createClient(int localPort, const ClientOptions& options) {
  if (preferredTunnel_) {
    try {
      return _createExternalClient(localPort);
    } catch (const std::exception& e) {
      tunnelsLogger_->warning("External tunnel " + *preferredTunnel_ + " failed: " + e.what());
    }
  }
  return base_->createClient(localPort, options);
}

// External clients get a thread of this file. Any other client goes to the base runner, which
// first receives the lost handler the share set on this runner.
std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> ExternalTunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
  if (auto blocking = std::dynamic_pointer_cast<BlockingTunnelClient>(client)) {
    auto queue = std::make_shared<TunnelResultQueue>();
    return {std::make_unique<ExternalTunnelThread>(queue, std::move(blocking), lostHandler()), queue};
  }
  // The share set its handler on this runner; the thread is made by the base.
  base_->setLostHandler(lostHandler());
  return base_->createTunnelThread(std::move(client));
}

// Cancels both this runner's own start and the base runner's.
void ExternalTunnelRunner::cancelStart() {
  TunnelRunner::cancelStart();
  base_->cancelStart();
}

// Both parts are checked once, when the factory is made. Each call builds a base runner for the
// file size and wraps it, and all the runners share the provider.
TunnelRunnerFactory externalTunnelRunnerClass(TunnelRunnerFactory base,
                                              std::shared_ptr<const TunnelRunnerProvider> provider) {
  if (!base) throw std::invalid_argument("No base runner kind to derive from");
  if (!provider) throw std::invalid_argument("No tunnel provider");
  return [base = std::move(base), provider = std::move(provider)](std::uint64_t fileSize) {
    return std::unique_ptr<TunnelRunner>(std::make_unique<ExternalTunnelRunner>(base(fileSize), provider));
  };
}

}  // namespace tvx
