#include "app/Share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

#include "addons/Contracts.h"
#include "app/Interrupt.h"
#include "app/LinkHints.h"
#include "app/QrCode.h"
#include "core/Environment.h"
#include "core/Settings.h"
#include "core/SharedFile.h"
#include "core/UniqueFd.h"
#include "core/Utils.h"
#include "core/codec/Random.h"
#include "server/DownloadHandler.h"
#include "server/HttpParsing.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

constexpr std::string_view UID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The --json file holds this run's link, which works only while the share runs.
class RemovedAtExit {
 public:
  RemovedAtExit() = default;
  ~RemovedAtExit() {
    if (!path_) return;
    std::error_code ignored;
    fs::remove(*path_, ignored);
  }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  void set(fs::path path) { path_ = std::move(path); }

 private:
  std::optional<fs::path> path_;
};

// What the sharer sees under the link block beyond its fixed lines: the QR code with --qr, and
// commands that download the link and the file's SHA-256 (once known) with a command that checks
// a download against it. Made only on a terminal or with --qr: a piped run is read by scripts,
// which expect the fixed lines alone. The sum (the shared file's one, which the page uses too) is
// asked for from the start and held back until the link block is out, so it never lands inside it.
class LinkExtras {
 public:
  LinkExtras(bool showQrCode, const SharedFile& file)
      : showQrCode_(showQrCode),
        fileName_(file.name()),
        sum_(file.onSha256([this](const std::string& hex) { sumReady(hex); })) {}
  LinkExtras(const LinkExtras&) = delete;
  LinkExtras& operator=(const LinkExtras&) = delete;

  // Main thread, after the link block.
  void show(const std::string& link, const std::optional<std::string>& authUser) {
    if (showQrCode_) {
      try {
        for (const auto& line : renderQrHalfBlocks(encodeQrCode(link))) flushPrint(line);
        flushPrint("");
      } catch (const std::exception& e) {
        flushPrint(std::string("No QR code: ") + e.what());
      }
    }
    // curl and wget save the file under the name the server sends.
    const auto commands = downloadCommandLines(
        {.link = link, .fileName = fileName_, .sentName = percentEncodePath(fileName_), .authUser = authUser});
    for (const auto& line : commands) flushPrint(line);
    if (!commands.empty()) flushPrint("");
    std::lock_guard lock(mutex_);
    linkShown_ = true;
    printSumLocked();
  }

 private:
  // On the hashing thread.
  void sumReady(const std::string& hex) {
    std::lock_guard lock(mutex_);
    hex_ = hex;
    printSumLocked();
  }

  void printSumLocked() const {
    if (!linkShown_ || !hex_) return;
    for (const auto& line : checksumLines(*hex_, fileName_)) flushPrint(line);
    flushPrint("");
  }

  const bool showQrCode_;
  const std::string fileName_;
  std::mutex mutex_;
  bool linkShown_ = false;          // guarded by mutex_
  std::optional<std::string> hex_;  // guarded by mutex_
  SharedFile::Subscription sum_;    // last: gone before the members above go
};

// Why the file cannot be read, or none. Reads its first byte: some files open and then fail.
std::optional<std::string> unreadableBecause(const std::string& path) {
  // Non-blocking, in case the path has just been replaced by a pipe.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char byte = 0;
  if (!fd || ::pread(fd.get(), &byte, 1, 0) < 0) return std::generic_category().message(errno);
  return std::nullopt;
}

LoggerPtr shareLogger() {
  static const LoggerPtr logger = getLogger("tvx.share");
  return logger;
}

// The tunnel's public addresses, as the runner reports them.
struct Tunnel {
  std::string type;    // "default" for the built-in relay
  std::string domain;  // the public host (with ":port" when it has one)
  std::string link;    // the public base address, ending with "/"
};

// Starts the runner's tunnel to the local port; Ctrl+C gives up the wait.
Tunnel openTunnel(TunnelRunner& runner, int port) {
  Tunnel tunnel;
  tunnel.type = runner.getTunnelType();
  if (tunnel.type != "default") {
    flushPrint("Using tunnel: " + tunnel.type);
  }
  flushPrint("Establishing tunnel connection...");
  flushPrint("");
  try {
    InterruptAction giveUp([&runner] { runner.cancelStart(); });
    std::tie(tunnel.domain, tunnel.link) = runner.start(port);
  } catch (const TunnelFailure& e) {
    // The error report names only the kind of failure; this line says what to look at.
    if (!interruptRequested()) flushPrint("Could not open the tunnel: " + e.reason() + ".");
    throw;
  }
  throwIfInterrupted();
  return tunnel;
}

// Tells the sharer the link (and copies it), and writes the --json file, which `jsonFile` then
// removes at the end of the share.
void announceLink(const ParsedArguments& args, const std::string& link, std::uint64_t size, const Tunnel& tunnel,
                  bool cliMode, RemovedAtExit& jsonFile, LinkExtras* extras) {
  flushPrint("Please share the link below with the person you'd like to share the file with.");
  flushPrint(link);
  flushPrint("");
  copy2Clipboard(link);
  const std::optional<std::string>& password = args.authPassword;
  if (password && !password->empty()) {
    flushPrint("Authentication enabled - Username: " + args.authUser.value_or(DEFAULT_AUTH_USER_NAME));
    flushPrint("");
  }
  flushPrint("Please keep the application running so the recipient can download the file.");
  if (cliMode) {
    flushPrint("Press Ctrl+C to terminate the program when done.");
  }
  flushPrint("");
  if (extras) {
    extras->show(link, password && !password->empty() ? args.authUser.value_or(DEFAULT_AUTH_USER_NAME)
                                                      : std::optional<std::string>());
  }
  if (auto writer = getJSONWriter(args, size, link, tunnel.type)) {
    std::error_code ec;
    if ((*writer)() && fs::is_regular_file(fs::symlink_status(*args.json, ec))) jsonFile.set(*args.json);
  }
}

// Serves until the server stops: downloads done, time-out, Ctrl+C or the tunnel lost.
// Returns the share's status; a finished share lets relayed downloads end before the tunnel goes.
// alsoOnInterrupt: what else Ctrl+C must stop for the server's request threads to end (a pull's
// readiness wait runs in one of them, and the server joins them).
int serveUntilDone(TunnelRunner& runner, TunnelLoss& loss, Server& server,
                   const std::function<void()>& alsoOnInterrupt = {}) {
  throwIfInterrupted();
  {
    TunnelLoss::Action stopWhenLost(loss, [&server] { server.shutdown(); });
    InterruptAction stopServing([&server, &alsoOnInterrupt] {
      if (alsoOnInterrupt) alsoOnInterrupt();
      server.shutdown();
    });
    server.start();
  }
  throwIfInterrupted();
  if (loss.lost()) return 1;
  runner.drainOnRelease();
  return 0;
}

// An answer object whose "success" is the boolean true.
bool answerSucceeded(const nlohmann::json& answer) {
  return answer.is_object() && answer.contains("success") && answer.at("success").is_boolean() &&
         answer.at("success").get<bool>();
}

std::string answerMessage(const nlohmann::json& answer, const std::string& fallback) {
  return answer.is_object() && answer.contains("message") && answer.at("message").is_string()
             ? answer.at("message").get<std::string>()
             : fallback;
}

constexpr const char* UPLOAD_REFUSED_PREFIX = "Server temporarily cannot process this file";

// Announces and executes one strategy; none when the service refused the announcement. Ctrl+C
// cancels the strategy's requests and waits, and then surfaces as UserInterrupt.
std::shared_ptr<UploadResult> doUpload(UploadStrategy& strategy, const std::string& uid, const std::string& path,
                                       const std::string& retention, const std::optional<std::string>& link) {
  InterruptAction stop([&strategy] { strategy.cancel(); });
  std::shared_ptr<UploadResult> result;
  try {
    const auto answer = strategy.tell(uid, path, retention, link);
    throwIfInterrupted();
    if (answerSucceeded(answer)) {
      result = strategy.execute(answer, path);
    } else {
      sendException(shareLogger(), answerMessage(answer, "Unknown error"), std::nullopt, UPLOAD_REFUSED_PREFIX);
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    if (interruptRequested()) throw UserInterrupt();
    sendException(shareLogger(), e, std::nullopt, UPLOAD_REFUSED_PREFIX);
    throw;
  }
  throwIfInterrupted();
  return result;
}

// However a pull's serving ends, a readiness wait that the share's own stop cut short (time-out,
// tunnel lost) is given up and the server's connection threads are joined: from then on the
// upload's result is final, and read by the share's thread alone.
class PullServingEnd {
 public:
  PullServingEnd(UploadStrategy& strategy, std::unique_ptr<Server>& server) : strategy_(strategy), server_(server) {}
  ~PullServingEnd() {
    strategy_.cancel();
    server_.reset();
  }
  PullServingEnd(const PullServingEnd&) = delete;
  PullServingEnd& operator=(const PullServingEnd&) = delete;

 private:
  UploadStrategy& strategy_;
  std::unique_ptr<Server>& server_;
};

void reportUploadFailure(const std::string& message) {
  flushPrint("Upload failed: " + message);
  sendException(shareLogger(), message);
}

void writeUploadJson(const ParsedArguments& args, std::uint64_t size, const std::string& link,
                     const std::optional<std::string>& tunnelType) {
  if (auto writer = getJSONWriter(args, size, link, tunnelType)) (*writer)();
}

// Push (and any strategy without a local server) with its fall-backs. Returns the exit status, or
// none when the strategy left is one that needs the server (pull); `uid` is then the one to use.
std::optional<int> uploadWithoutServer(const ParsedArguments& args, const std::string& path, std::uint64_t size,
                                       std::unique_ptr<UploadStrategy>& strategy, std::string& uid) {
  const std::string retention = *args.upload;
  while (strategy && !strategy->requireServer()) {
    const auto result = doUpload(*strategy, uid, path, retention, std::nullopt);
    if (result && result->success) {
      strategy->publish(*result);
      writeUploadJson(args, size, result->link.value_or(""), std::nullopt);
      return 0;
    }
    strategy = strategy->createFallbackStrategy();
    if (strategy && !envSwitch("UPLOAD_NO_RETRY")) {
      uid = generateUid();
      flushPrint("Retrying...\n");
      continue;
    }
    sendException(shareLogger(), result ? result->message.value_or("Upload failed") : std::string("Upload failed"));
    return 1;
  }
  return std::nullopt;
}

// The share once the file has passed its checks; interrupts arrive here as UserInterrupt.
int shareFile(const ParsedArguments& args, const std::string& path) {
  auto& settings = SettingsGetter::getInstance();
  const bool cliMode = settings.isCLIMode();

  if (args.upload) {
    if (!settings.hasUploadSupport()) {
      flushPrint("Error: Upload functionality requires Upload addon (addons/Upload)");
      return 1;
    }
    auto& features = settings.getFeatureManager();
    if (!features.allowUpload()) {
      const auto message = features.getUploadUnavailableMessage();
      flushPrint(message);
      sendException(shareLogger(), message);
      return 1;
    }
  }

  if (!cliMode) {
    flushPrint("If a firewall notification appears, please allow the application to connect.");
    flushPrint("");
  }

  // Opened once: the server, the WebRTC sender and the link block all send or sum this version.
  const std::shared_ptr<SharedFile> sharedFile = SharedFile::open(path);
  const std::uint64_t size = sharedFile->size();
  const fs::path asTyped(path);
  const std::string fileName = asTyped.filename().string();
  // A bare file name lies in the working directory.
  const fs::path directory = asTyped.has_parent_path() ? asTyped.parent_path() : fs::path(".");

  std::string uid = generateUid();

  std::unique_ptr<UploadStrategy> strategy;
  if (args.upload) {
    const auto createStrategy = AddonsManager::getInstance().getAddonObject(CREATE_UPLOAD_STRATEGY);
    if (!createStrategy || !*createStrategy) throw std::runtime_error("The Upload add-on offers no upload strategy");
    strategy = (*createStrategy)(settings.getFeatureManager().user().serialNumber(), std::nullopt);
    if (const auto status = uploadWithoutServer(args, path, size, strategy, uid)) return *status;
  }
  throwIfInterrupted();

  const int port = getAvailablePort(args.port);

  RemovedAtExit jsonFile;
  // Stops the tunnel when the share ends, however it ends.
  const std::unique_ptr<TunnelRunner> runner = chooseTunnelRunnerClass()(size);
  TunnelLoss loss(*runner);
  try {
    // Inside the try block: gone (its thread stopped) before an interrupt is reported.
    std::optional<LinkExtras> extras;
    if (!strategy && (args.qr || detail::consoleIsTerminal())) extras.emplace(args.qr, *sharedFile);
    const Tunnel tunnel = openTunnel(*runner, port);
    const std::string link = tunnel.link + uid;

    const std::optional<std::string>& password = args.authPassword;
    const bool authEnabled = password && !password->empty();
    const std::string authUser = args.authUser.value_or(DEFAULT_AUTH_USER_NAME);
    // Pull: the service fetches the file through the link instead of a recipient.
    std::shared_ptr<UploadResult> upload;
    if (strategy) {
      upload = doUpload(*strategy, uid, path, *args.upload, link);
      if (!upload || !upload->success) {
        const auto message = upload ? upload->message : std::nullopt;
        flushPrint("Upload failed: " + message.value_or("Unknown error"));
        sendException(shareLogger(), message.value_or("Upload failed"));
        return 1;
      }
    }
    const auto [handlerClass, managerClass] = chooseServerKinds(
        upload && upload->requestHandler ? upload->requestHandler : handlerClassOf<DownloadHandler>());

    // Listening before the link is out: connections that arrive before serving starts wait in
    // the backlog instead of finding the port closed.
    auto server = createServer({.directory = directory,
                                .file = fileName,
                                .sharedFile = sharedFile,
                                .uid = uid,
                                .domain = tunnel.domain,
                                .port = port,
                                .handlerClass = handlerClass,
                                .webRTCManagerClass = managerClass,
                                .maxDownloads = args.maxDownloads.value_or(0),
                                .timeout = args.timeout.value_or(0),
                                .authUser = authEnabled ? std::optional(authUser) : std::nullopt,
                                .authPassword = password,
                                .enableWebRTC = !args.forceRelay});

    if (!upload) {
      announceLink(args, link, size, tunnel, cliMode, jsonFile, extras ? &*extras : nullptr);
      return serveUntilDone(*runner, loss, *server);
    }
    {
      const PullServingEnd servingEnd(*strategy, server);
      serveUntilDone(*runner, loss, *server, [&strategy] { strategy->cancel(); });
    }
    // The link is set only once the service reported the file ready; the success that execute
    // gave says no more than that the service accepted the announcement.
    if (!upload->success || !upload->link) {
      // A failed verdict was printed by the handler; a share that stopped first was not.
      if (upload->success) reportUploadFailure("The share ended before the service had fetched the file");
      return 1;
    }
    strategy->publish(*upload);
    writeUploadJson(args, size, *upload->link, tunnel.type);
    return 0;
  } catch (const UserInterrupt&) {
    reportUserInterrupt();
    return 0;
  } catch (...) {
    // Giving up the tunnel wait or stopping the server on request surfaces as their own errors.
    if (interruptRequested()) {
      reportUserInterrupt();
      return 0;
    }
    throw;
  }
}

}  // namespace

std::string generateUid() {
  std::string uid;
  uid.reserve(UID_LEN);
  // 248 is the largest multiple of 62 below 256: bytes at or above it are dropped so that
  // every character is equally likely.
  constexpr unsigned LIMIT = 256 - 256 % UID_ALPHABET.size();
  unsigned char buffer[32];
  while (uid.size() < static_cast<std::size_t>(UID_LEN)) {
    randomBytes(buffer);
    for (unsigned char byte : buffer) {
      if (byte < LIMIT && uid.size() < static_cast<std::size_t>(UID_LEN)) {
        uid.push_back(UID_ALPHABET[byte % UID_ALPHABET.size()]);
      }
    }
  }
  return uid;
}

TunnelRunnerFactory chooseTunnelRunnerClass(TunnelRunnerFactory base) {
  auto& settings = SettingsGetter::getInstance();
  TunnelRunnerFactory runnerClass = std::move(base);
  if (settings.hasFeaturesSupport()) {
    runnerClass = settings.getFeatureManager().getTunnelRunnerClass(std::move(runnerClass));
  }
  if (settings.hasTunnelsSupport()) {
    try {
      const auto createProvider = AddonsManager::getInstance().getAddonObject(CREATE_TUNNEL_RUNNER_PROVIDER);
      if (!createProvider || !*createProvider) {
        throw std::runtime_error("The Tunnels add-on offers no createTunnelRunnerProvider");
      }
      const auto provider = (*createProvider)(std::nullopt);
      if (!provider) throw std::runtime_error("createTunnelRunnerProvider made no provider");
      auto derived = provider->getTunnelRunnerClass(runnerClass);
      if (!derived) throw std::runtime_error("The tunnel provider gave no runner kind");
      runnerClass = std::move(derived);
    } catch (const std::exception&) {
      sendException(shareLogger(), "Unable to create tunnel by your tunnel configuration.");
    }
  }
  return runnerClass;
}

ServerKinds chooseServerKinds(DownloadHandlerClass handlerClass) {
  auto& settings = SettingsGetter::getInstance();
  ServerKinds kinds{std::move(handlerClass), defaultWebRTCManagerClass()};
  if (settings.hasFeaturesSupport()) {
    const auto& features = settings.getFeatureManager();
    kinds.handlerClass = features.getDownloadHandlerClass(std::move(kinds.handlerClass));
    kinds.webRTCManagerClass = features.getWebRTCManagerClass(std::move(kinds.webRTCManagerClass));
  }
  return kinds;
}

TunnelLoss::TunnelLoss(TunnelRunner& runner) {
  runner.setLostHandler([state = state_] {
    std::lock_guard lock(state->mutex);
    if (state->lost) return;
    state->lost = true;
    flushPrint("");
    flushPrint("Tunnel connection lost: the link no longer works.");
    flushPrint("Shutting down server. Share the file again to get a new link.");
    if (state->action) state->action();
  });
}

TunnelLoss::Action::Action(TunnelLoss& loss, std::function<void()> action) : loss_(loss) {
  std::lock_guard lock(loss_.state_->mutex);
  loss_.state_->action = std::move(action);
  if (loss_.state_->lost) loss_.state_->action();
}

TunnelLoss::Action::~Action() {
  std::lock_guard lock(loss_.state_->mutex);
  loss_.state_->action = nullptr;
}

bool TunnelLoss::lost() const {
  std::lock_guard lock(state_->mutex);
  return state_->lost;
}

int processFileSharing(const ParsedArguments& args) {
  if (!args.file) {
    throw std::invalid_argument("No file to share: give the file's path, for example tvx --cli share report.pdf");
  }
  const std::string& path = *args.file;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) {
    flushPrint("\"" + path + "\" does not exist!");
    return 1;
  }
  if (fs::is_directory(status)) {
    flushPrint("\"" + path + "\" is a folder, please choose a file.");
    return 1;
  }
  // A pipe or a device has no size to announce and may never end.
  if (!fs::is_regular_file(status)) {
    flushPrint("\"" + path + "\" is not a regular file, please choose a file.");
    return 1;
  }
  // Found out now rather than by the recipient, through a link that gives nothing.
  if (const auto problem = unreadableBecause(path)) {
    flushPrint("\"" + path + "\" cannot be read (" + *problem + "), please choose another file.");
    return 1;
  }
  // Found out before the tunnel opens rather than after the upload or in the middle of the share.
  if (args.json && !args.json->empty()) {
    if (const auto problem = jsonFileUnwritable(*args.json)) {
      flushPrint("Cannot write the JSON file \"" + *args.json + "\" (" + *problem + "), please choose another path.");
      return 1;
    }
  }
  try {
    return shareFile(args, path);
  } catch (const UserInterrupt&) {
    reportUserInterrupt();
    return 0;
  }
}

}  // namespace tvx
