// Support of the server tests: a served share in a temporary folder, on a thread of its own.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Kernel.h"
#include "core/Utils.h"
#include "server/Server.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/RawHttp.h"

namespace tvx::test {

namespace fs = std::filesystem;

// The share's uid handed to createServer; tests build request paths as "/" + UID.
inline constexpr const char* UID = "Ab3dE6gH";
inline constexpr const char* BROWSER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
inline constexpr const char* PAGE_TEXT = "<html><body>the page uid=****</body></html>";
// Written to two places outside resources/static: resources/secret.txt and outside/secret.txt,
// which static/ reaches only through the two symlinks below.
inline constexpr const char* SECRET_TEXT = "TOP-SECRET-CONTENT";

// A temporary share: the shared file, a resource folder with the page, and a secret next to it.
struct ShareFolder {
  // Declared first on purpose: members are initialized in declaration order, so root, shareDir and
  // resourceDir read scratch only after it has made the folder.
  TempDir scratch{"tvx-server-test"};
  fs::path root = scratch.path();
  fs::path shareDir = root / "share";
  fs::path resourceDir = root / "resources";

  // With the defaults the share holds data.bin with patternBytes(1000), seed 7, so the same bytes
  // in every run.
  explicit ShareFolder(const std::string& fileName = "data.bin", const std::string& content = patternBytes(1000)) {
    writeFile(shareDir / fileName, content);
    writeFile(resourceDir / "static" / "index.html", PAGE_TEXT);
    writeFile(resourceDir / "static" / "assets" / "sw.js", "self.addEventListener('fetch', () => {});");
    writeFile(resourceDir / "secret.txt", SECRET_TEXT);
    writeFile(root / "outside" / "secret.txt", SECRET_TEXT);
    // Made after outside/ has been written, so both links point at existing entries; link-out is a
    // folder link and file-link a file link.
    fs::create_directory_symlink(root / "outside", resourceDir / "static" / "link-out");
    fs::create_symlink(root / "outside" / "secret.txt", resourceDir / "static" / "file-link");
  }
};

// Each field goes unchanged to createServer, and designated initializers let a test set only what
// it needs, e.g. {.limits = {.maxConnections = 3}}.
struct ServerOptions {
  std::string fileName = "data.bin";
  std::string content = patternBytes(1000);
  DownloadHandlerClass handlerClass = {};
  WebRTCManagerClass managerClass = {};
  long long maxDownloads = 0;
  long long timeout = 0;
  std::optional<std::string> authUser = std::nullopt;
  std::optional<std::string> authPassword = std::nullopt;
  ConnectionLimits limits = {};
};

// A server on a free loopback port, serving on a thread of its own until the end of the test.
class RunningServer {
 public:
  // options_ is declared before folder_, so folder_ reads the moved-in options_ rather than the
  // moved-from parameter; swapping the two members would hand ShareFolder empty strings.
  explicit RunningServer(ServerOptions options = {})
      : options_(std::move(options)), folder_(options_.fileName, options_.content) {
    server_ = createServer({.directory = folder_.shareDir,
                            .file = options_.fileName,
                            .uid = UID,
                            .domain = "example.test",
                            .handlerClass = options_.handlerClass,
                            .webRTCManagerClass = options_.managerClass,
                            .maxDownloads = options_.maxDownloads,
                            .timeout = options_.timeout,
                            .authUser = options_.authUser,
                            .authPassword = options_.authPassword,
                            .resourceDir = folder_.resourceDir,
                            .limits = options_.limits});
    // The lambda captures this, so the object must not move while the thread runs; copying is
    // deleted below for the same reason.
    serveThread_ = std::thread([this] {
      try {
        server_->start();
      } catch (const ServerError&) {
        // Stored before finished_, so a reader that sees finished_ true also sees the matching
        // startRaised_.
        startRaised_ = true;
      }
      finished_ = true;
    });
  }
  // The thread ends only when start() returns, so shutdown must come before join or the destructor
  // would wait without end.
  ~RunningServer() {
    server_->shutdown();
    serveThread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  const std::string& content() const { return options_.content; }
  const ShareFolder& folder() const { return folder_; }
  // Each call opens a fresh connection and reads until the server closes; an unreachable server
  // gives an empty Response with status 0.
  Response get(const std::string& target, const HeaderList& headers = {}) {
    return exchange(port(), requestText("GET", target, headers));
  }
  bool finished() const { return finished_; }
  bool startRaised() const { return startRaised_; }
  // Waits (bounded) for start() to return.
  bool waitFinished(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // Polls finished_ every 10 ms; false when the limit passes first.
    return eventually([this] { return finished_.load(); }, limit);
  }

 private:
  ServerOptions options_;
  ShareFolder folder_;
  std::unique_ptr<Server> server_;
  std::thread serveThread_;
  // Atomics because the serve thread writes them while the test thread reads them.
  std::atomic<bool> finished_{false};
  std::atomic<bool> startRaised_{false};
};

}  // namespace tvx::test
