#include "app/Share.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/Interrupt.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "core/codec/Random.h"
#include "server/Server.h"
#include "tunnel/AsyncTunnelThread.h"
#include "tunnel/BoreClient.h"

namespace fs = std::filesystem;

namespace tvx {
namespace {

constexpr std::string_view UID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Passes everything through to the tunnel client; its shutdown first gives the relayed
// connections that are still transferring a bounded time to finish, when asked to.
class DrainingClient : public AsyncTunnelClient {
 public:
  DrainingClient(std::shared_ptr<AsyncTunnelClient> inner, std::shared_ptr<std::atomic<bool>> drain,
                 std::chrono::milliseconds limit)
      : inner_(std::move(inner)), drain_(std::move(drain)), limit_(limit) {}

  boost::asio::awaitable<bool> connect() override { return inner_->connect(); }
  std::optional<std::string> getTunnelURL() const override { return inner_->getTunnelURL(); }
  boost::asio::awaitable<void> listen() override { return inner_->listen(); }
  void stop() override { inner_->stop(); }

  boost::asio::awaitable<void> shutdown() override {
    const auto bore = std::dynamic_pointer_cast<BoreClient>(inner_);
    if (drain_->load() && bore) {
      // Runs on the tunnel's loop, the only place the client's task list may be read.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + limit_;
      while (bore->runningTaskCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(50));
        boost::system::error_code ignored;
        co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    }
    co_await inner_->shutdown();
  }

 private:
  std::shared_ptr<AsyncTunnelClient> inner_;
  std::shared_ptr<std::atomic<bool>> drain_;
  std::chrono::milliseconds limit_;
};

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

LoggerPtr shareLogger() {
  static const LoggerPtr logger = getLogger("tvx.share");
  return logger;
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

  const auto size = static_cast<std::uint64_t>(fs::file_size(path));
  const fs::path asTyped(path);
  const std::string fileName = asTyped.filename().string();
  // A bare file name lies in the working directory.
  const fs::path directory = asTyped.has_parent_path() ? asTyped.parent_path() : fs::path(".");
  const std::string uid = generateUid();

  if (args.upload) {
    // The upload strategies live in the Upload add-on, which this build does not carry; the
    // checks above have already refused the run.
    throw std::logic_error("Upload is not available in this build");
  }
  throwIfInterrupted();

  const int port = getAvailablePort(args.port);

  RemovedAtExit jsonFile;
  ShareTunnelRunner runner(size);  // stops the tunnel when the share ends, however it ends
  try {
    const std::string tunnelType = runner.getTunnelType();
    if (tunnelType != "default") {
      flushPrint("Using tunnel: " + tunnelType);
    }
    flushPrint("Establishing tunnel connection...");
    flushPrint("");

    std::pair<std::string, std::string> tunnel;
    {
      InterruptAction giveUp([&runner] { runner.cancelStart(); });
      tunnel = runner.start(port);
    }
    throwIfInterrupted();
    const auto& [domain, tunnelLink] = tunnel;
    const std::string link = tunnelLink + uid;

    const std::optional<std::string>& password = args.authPassword;
    const bool authEnabled = password && !password->empty();
    const std::string authUser = args.authUser.value_or(DEFAULT_AUTH_USER_NAME);

    // Listening before the link is out: connections that arrive before serving starts wait in
    // the backlog instead of finding the port closed.
    auto server = createServer({.directory = directory,
                                .file = fileName,
                                .uid = uid,
                                .domain = domain,
                                .port = port,
                                .maxDownloads = args.maxDownloads.value_or(0),
                                .timeout = args.timeout.value_or(0),
                                .authUser = authEnabled ? std::optional(authUser) : std::nullopt,
                                .authPassword = password,
                                .enableWebRTC = !args.forceRelay});

    flushPrint("Please share the link below with the person you'd like to share the file with.");
    flushPrint(link);
    flushPrint("");
    copy2Clipboard(link);
    if (authEnabled) {
      flushPrint("Authentication enabled - Username: " + authUser);
      flushPrint("");
    }
    flushPrint("Please keep the application running so the recipient can download the file.");
    if (cliMode) {
      flushPrint("Press Ctrl+C to terminate the program when done.");
    }
    flushPrint("");
    if (auto writer = getJSONWriter(args, size, link, tunnelType)) {
      std::error_code ec;
      if ((*writer)() && fs::is_regular_file(fs::symlink_status(*args.json, ec))) jsonFile.set(*args.json);
    }
    throwIfInterrupted();

    {
      ShareTunnelRunner::LostAction stopWhenLost(runner, [&server] { server->shutdown(); });
      InterruptAction stopServing([&server] { server->shutdown(); });
      server->start();
    }
    throwIfInterrupted();
    if (runner.lost()) return 1;
    runner.drainOnRelease();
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

ShareTunnelRunner::ShareTunnelRunner(std::uint64_t fileSize, TunnelTimeouts timeouts)
    : TunnelRunner(fileSize, timeouts) {
  setLostHandler([loss = loss_] {
    std::lock_guard lock(loss->mutex);
    if (loss->lost) return;
    loss->lost = true;
    flushPrint("");
    flushPrint("Tunnel connection lost: the link no longer works.");
    flushPrint("Shutting down server. Share the file again to get a new link.");
    if (loss->action) loss->action();
  });
}

ShareTunnelRunner::LostAction::LostAction(ShareTunnelRunner& runner, std::function<void()> action) : runner_(runner) {
  std::lock_guard lock(runner_.loss_->mutex);
  runner_.loss_->action = std::move(action);
  if (runner_.loss_->lost) runner_.loss_->action();
}

ShareTunnelRunner::LostAction::~LostAction() {
  std::lock_guard lock(runner_.loss_->mutex);
  runner_.loss_->action = nullptr;
}

bool ShareTunnelRunner::lost() const {
  std::lock_guard lock(loss_->mutex);
  return loss_->lost;
}

std::shared_ptr<TunnelClient> ShareTunnelRunner::createClient(int localPort, const ClientOptions& options) {
  auto client = TunnelRunner::createClient(localPort, options);
  if (auto async = std::dynamic_pointer_cast<AsyncTunnelClient>(client)) {
    return std::make_shared<DrainingClient>(std::move(async), drain_, DRAIN_LIMIT);
  }
  return client;
}

std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> ShareTunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
  auto made = TunnelRunner::createTunnelThread(std::move(client));
  std::lock_guard lock(mutex_);
  queue_ = made.second;
  if (cancelled_) {
    made.second->put({false, std::nullopt});
  }
  return made;
}

void ShareTunnelRunner::cancelStart() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (auto queue = queue_.lock()) {
    queue->put({false, std::nullopt});
  }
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
  try {
    return shareFile(args, path);
  } catch (const UserInterrupt&) {
    reportUserInterrupt();
    return 0;
  }
}

}  // namespace tvx
