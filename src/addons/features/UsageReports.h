// What a share tells the service and the analytics service about its downloads: the usage report
// of each HTTP download response ("tunnel/{domain}/usage", the bytes that response served) and the
// analytics events "P2P download" (at the start, the file's size) and "P2P WebRTC download" (at
// the end, the bytes sent) with the size in coarse buckets.
//
// None of it may hold up or fail a transfer: reports go to a ReportQueue, which runs them on a few
// threads of its own, each with a total limit (10 s), drops what does not fit in its queue, and
// at exit gives what is under way a short grace before cancelling it.
//
// Typical use (the feature manager):
//   auto reports = std::make_shared<ReportQueue>();
//   DownloadHandlerClass kind = enhancedDownloadHandlerClass(base, reports);
//   WebRTCManagerClass managers = enhancedWebRTCManagerClass(baseManagers, reports);
//
// Threads: every member of ReportQueue may be called from any thread; the reports themselves run
// on the queue's threads. The free functions are pure, any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CancelToken.h"
#include "core/Kernel.h"
#include "core/Kinds.h"
#include "core/Settings.h"
#include "net/WorkerGroup.h"

namespace tvx {

// ---------------------------------------------------------------------------
// Analytics event texts
// ---------------------------------------------------------------------------
inline constexpr const char* P2P_DOWNLOAD_EVENT = "P2P download";
inline constexpr const char* P2P_WEBRTC_DOWNLOAD_EVENT = "P2P WebRTC download";
inline constexpr const char* ANALYTICS_USER_AGENT = "Mozilla/5.0 AppleWebKit/537.36";

// How many of the bounds 1 MiB, 100 MiB, 500 MiB and 1 GiB are strictly smaller than `size`.
int analyticsBucket(std::uint64_t size);
// "≤ 1MB", "1MB ~ 100MB", "100MB ~ 500MB", "500MB ~ 1GB" or "> {whole GiB}GB".
std::string analyticsLabel(std::uint64_t size);
// The body posted to "/api/send": {"payload": {"hostname", "url", "language", "website", "name",
// "data": {"bandwidth usage": "{domain}: {label}"}}, "type": "event"}.
nlohmann::ordered_json analyticsEventBody(const std::string& site, const std::string& eventName,
                                          const std::string& domain, std::uint64_t size);

// Where events go: TVX_ANALYTICS_HOST (a base URL) and TVX_ANALYTICS_SITE over the build's; an
// empty site turns the events off.
struct AnalyticsSettings {
  std::string host;
  std::string site;
  bool enabled() const { return !site.empty() && !host.empty(); }
  static AnalyticsSettings fromEnvironment();
};

// ---------------------------------------------------------------------------
// ReportQueue
// ---------------------------------------------------------------------------
struct ReportLimits {
  std::size_t workers = 2;                                         // reports running at once
  std::size_t maxPending = 32;                                     // waiting beyond the running ones; more are dropped
  std::chrono::milliseconds perReport = std::chrono::seconds(10);  // total limit of one report
  std::chrono::milliseconds exitGrace = std::chrono::seconds(2);   // what stop() gives reports under way
};

class ReportQueue {
 public:
  // A report: its requests give up when `cancel` is cancelled (the limit ran out, or the queue
  // stops) and should not run past `deadline`. Exceptions are caught and logged.
  using Report = std::function<void(const CancelToken& cancel, std::chrono::steady_clock::time_point deadline)>;

  explicit ReportQueue(ReportLimits limits = {});
  ~ReportQueue();  // stop(0)
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a report; false (and a log line) when the queue is full or stopped. Starts the threads
  // on first use, so that a program that reports nothing starts none.
  bool submit(std::string name, Report report);
  // Lets the queued and running reports go on for up to `grace`, then cancels what is left and
  // joins the threads. Later submits are refused. Idempotent.
  void stop(std::chrono::milliseconds grace);
  // Waits until nothing is queued or running (tests); false when `limit` ran out first.
  bool waitIdle(std::chrono::milliseconds limit);

  const ReportLimits& limits() const { return limits_; }

 private:
  struct Running {
    CancelToken cancel;
    std::chrono::steady_clock::time_point deadline;
  };
  void startThreadsLocked();
  void work();
  void watch();

  ReportLimits limits_;
  LoggerPtr logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, Report>> pending_;  // guarded by mutex_
  std::map<std::uint64_t, Running> running_;            // guarded by mutex_
  std::uint64_t nextId_ = 0;                            // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::unique_ptr<net::WorkerGroup> workers_;           // the workers and the watchdog; none until the first report
};

// ---------------------------------------------------------------------------
// The reports
// ---------------------------------------------------------------------------
// What the reports reach the outside world with; tests replace them.
struct ReportSenders {
  // The usage report of one response: POST "tunnel/{domain}/usage" {"usage": bytes}.
  std::function<void(const std::string& domain, std::uint64_t bytes, const CancelToken& cancel,
                     std::chrono::milliseconds remaining)>
      usage;
  // One analytics event; a failure is logged ("Send umami event failed: ...") by the sender.
  std::function<void(const std::string& eventName, const std::string& domain, std::uint64_t size,
                     const CancelToken& cancel, std::chrono::milliseconds remaining)>
      event;
};
// The plain API handler of the settings, and an HTTPS post to the analytics host (nothing when
// the analytics are off).
ReportSenders defaultReportSenders(AnalyticsSettings analytics = AnalyticsSettings::fromEnvironment());

// The download handler kind that reports each download: the "P2P download" event with the share's
// domain and the file's size when the download starts, and the usage report with the bytes the
// response served once it ended (nothing for a response cut before it served a byte).
DownloadHandlerClass enhancedDownloadHandlerClass(DownloadHandlerClass base, std::shared_ptr<ReportQueue> queue,
                                                  ReportSenders senders = defaultReportSenders());
// The WebRTC manager kind that sends "P2P WebRTC download" (empty domain, the bytes sent) after a
// finished transfer, off the manager's thread. An empty base stays empty.
WebRTCManagerClass enhancedWebRTCManagerClass(WebRTCManagerClass base, std::shared_ptr<ReportQueue> queue,
                                              ReportSenders senders = defaultReportSenders());

}  // namespace tvx
