/*
 * Sends usage and analytics reports for shares without holding up the transfers they describe. The
 * download handler and WebRTC hook layers only submit closures to a ReportQueue. The queue's
 * worker threads, started on the first submit, run each closure with a cancel token and a
 * per-report deadline, while a watchdog thread cancels any report that runs past its deadline.
 * stop shuts the queue down after a grace period. The senders make the HTTP calls: a usage post to
 * the service API and, when analytics are enabled, an event post to the analytics host.
 */
#include "addons/features/UsageReports.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/BuildSettings.h"
#include "core/Environment.h"
#include "core/InputLimits.h"
#include "net/HttpClient.h"
#include "server/DownloadHandler.h"
#include "server/Server.h"
#include "webrtc/WebRTCManager.h"

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t GIB = 1073741824;

LoggerPtr reportsLogger() {
  static const LoggerPtr logger = getLogger("tvx.features.reports");
  return logger;
}

// Never zero or negative: a deadline already passed still yields 1 ms, so a sender always gets a
// positive timeout.
std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Analytics event texts
// ---------------------------------------------------------------------------
int analyticsBucket(std::uint64_t size) {
  // The bucket is the number of bounds strictly below size: exactly 1 MiB gives 0, 1 MiB + 1 gives
  // 1, 2 GiB gives 4.
  const std::uint64_t bounds[] = {MIB, 100 * MIB, 500 * MIB, GIB};
  return static_cast<int>(std::count_if(std::begin(bounds), std::end(bounds), [size](auto b) { return b < size; }));
}

std::string analyticsLabel(std::uint64_t size) {
  switch (analyticsBucket(size)) {
    case 0:
      return "≤ 1MB";
    case 1:
      return "1MB ~ 100MB";
    case 2:
      return "100MB ~ 500MB";
    case 3:
      return "500MB ~ 1GB";
    default:
      // Above 1 GiB the size is rounded down to whole GiB, e.g. 2.5 GiB reads "> 2GB" and 1.5 GiB
      // reads "> 1GB".
      return "> " + std::to_string(size / GIB) + "GB";
  }
}

nlohmann::ordered_json analyticsEventBody(const std::string& site, const std::string& eventName,
                                          const std::string& domain, std::uint64_t size) {
  nlohmann::ordered_json data;
  data["bandwidth usage"] = domain + ": " + analyticsLabel(size);
  nlohmann::ordered_json payload;
  payload["hostname"] = "localhost";
  payload["url"] = "/";
  payload["language"] = "zh-TW";
  payload["website"] = site;
  payload["name"] = eventName;
  payload["data"] = std::move(data);
  nlohmann::ordered_json body;
  body["payload"] = std::move(payload);
  body["type"] = "event";
  return body;
}

AnalyticsSettings AnalyticsSettings::fromEnvironment() {
  AnalyticsSettings settings;
  settings.host = envSetting("TVX_ANALYTICS_HOST").value_or(build::ANALYTICS_HOST);
  while (!settings.host.empty() && settings.host.back() == '/') settings.host.pop_back();
  settings.site = envSetting("TVX_ANALYTICS_SITE").value_or(build::ANALYTICS_SITE);
  return settings;
}

// ---------------------------------------------------------------------------
// ReportQueue
// ---------------------------------------------------------------------------
ReportQueue::ReportQueue(ReportLimits limits) : limits_(limits), logger_(reportsLogger()) {
  // At least one worker, so a zero setting cannot leave submitted reports waiting forever.
  limits_.workers = std::max<std::size_t>(limits_.workers, 1);
}

// Zero grace: waiting reports are dropped and running ones cancelled at once, before the threads
// are joined.
ReportQueue::~ReportQueue() { stop(std::chrono::milliseconds(0)); }

bool ReportQueue::submit(std::string name, Report report) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // The limit counts only waiting reports, not the ones already running.
    if (pending_.size() >= limits_.maxPending) {
      logger_->warning("Dropped the report '" + name + "': too many reports waiting");
      return false;
    }
    // Threads are started lazily under the lock, so a queue that never gets a report never starts
    // any.
    startThreadsLocked();
    pending_.emplace_back(std::move(name), std::move(report));
  }
  changed_.notify_all();
  return true;
}

void ReportQueue::startThreadsLocked() {
  if (workers_) return;
  // The workers wait on changed_ and end on stopping_: the group's own stop request is not theirs.
  workers_ = std::make_unique<net::WorkerGroup>();
  workers_->add("report", limits_.workers, [this](std::stop_token) { work(); });
  workers_->add("report watchdog", [this](std::stop_token) { watch(); });
}

void ReportQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for new work or for stop; after stop it keeps taking waiting reports and returns only
    // when none are left.
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    auto [name, report] = std::move(pending_.front());
    pending_.pop_front();
    const std::uint64_t id = nextId_++;
    // Each report gets its own token and a deadline of now plus perReport; running_ maps the id to
    // both so the watchdog and stop can cancel it.
    const Running running{CancelToken(), Clock::now() + limits_.perReport};
    running_.emplace(id, running);
    changed_.notify_all();  // the watchdog learns of the new deadline
    // The lock is released while the report runs, so submit, the watchdog and the other workers
    // are not held up by a slow request.
    lock.unlock();
    try {
      report(running.cancel, running.deadline);
    } catch (const std::exception& e) {
      logger_->error("The report '" + name + "' failed: " + e.what(), &e);
    } catch (...) {
      logger_->error("The report '" + name + "' failed");
    }
    lock.lock();
    // Erasing and notifying lets stop and waitIdle see the queue become idle.
    running_.erase(id);
    changed_.notify_all();
  }
}

void ReportQueue::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Returns only when stopping with nothing waiting or running, so it keeps watching until the
    // last report ends.
    if (stopping_ && pending_.empty() && running_.empty()) return;
    std::optional<Clock::time_point> earliest;
    const auto now = Clock::now();
    for (auto& [id, running] : running_) {
      // Expired reports are cancelled but stay in running_ until their worker returns; the wait
      // then targets the earliest deadline still ahead, or any change when none is left.
      if (running.deadline <= now) {
        running.cancel.cancel();
      } else if (!earliest || running.deadline < *earliest) {
        earliest = running.deadline;
      }
    }
    if (earliest) {
      changed_.wait_until(lock, *earliest);
    } else {
      changed_.wait(lock);
    }
  }
}

void ReportQueue::stop(std::chrono::milliseconds grace) {
  std::unique_ptr<net::WorkerGroup> workers;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    const auto deadline = Clock::now() + grace;
    // Waits up to grace for the queue to go idle; workers keep taking waiting reports meanwhile,
    // since stopping ends them only once pending_ is empty.
    changed_.wait_until(lock, deadline, [this] { return pending_.empty() && running_.empty(); });
    if (!pending_.empty()) {
      logger_->warning("Dropped " + std::to_string(pending_.size()) + " reports at exit");
      pending_.clear();
    }
    for (auto& [id, running] : running_) running.cancel.cancel();
    // Running reports may shorten their own deadline check; the watchdog ends once they are gone.
    for (auto& [id, running] : running_) running.deadline = Clock::now();
    // The worker group is moved out and joined after the lock is released, because the workers
    // need the mutex to finish.
    workers = std::move(workers_);
  }
  changed_.notify_all();
  if (workers) workers->join();
}

bool ReportQueue::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns false when the limit passes with reports still waiting or running.
  return changed_.wait_for(lock, limit, [this] { return pending_.empty() && running_.empty(); });
}

// ---------------------------------------------------------------------------
// The reports
// ---------------------------------------------------------------------------
ReportSenders defaultReportSenders(AnalyticsSettings analytics) {
  ReportSenders senders;
  senders.usage = [](const std::string& domain, std::uint64_t bytes, const CancelToken& cancel,
                     std::chrono::milliseconds remaining) {
    // Each usage report fetches the API handler anew and posts the byte count to the domain's
    // usage path, with the remaining time as a timeout in seconds, e.g. 1500 ms becomes 1.5.
    auto api = SettingsGetter::getInstance().getAPIHandler();
    api->cancelWith(cancel);
    const double seconds = static_cast<double>(remaining.count()) / 1000.0;
    api->post("tunnel/" + domain + "/usage", nullptr, nlohmann::json{{"usage", bytes}}, {{"timeout", seconds}});
  };
  // With analytics off the event sender does nothing, so the hook layers can call it without
  // checking.
  if (!analytics.enabled()) {
    senders.event = [](const std::string&, const std::string&, std::uint64_t, const CancelToken&,
                       std::chrono::milliseconds) {};
    return senders;
  }
  // One client for every event: its connections are kept for the next one.
  auto client = std::make_shared<net::HttpClient>(net::ClientOptions{.userAgent = ANALYTICS_USER_AGENT});
  senders.event = [analytics, client](const std::string& eventName, const std::string& domain, std::uint64_t size,
                                      const CancelToken& cancel, std::chrono::milliseconds remaining) {
    const auto body = analyticsEventBody(analytics.site, eventName, domain, size);
    try {
      // The remaining time bounds both connecting and the whole request, and answer sizes are
      // capped.
      client->post(analytics.host + "/api/send", net::Body::json(body),
                   {.limits = {.connect = remaining,
                               .total = remaining,
                               .answerBytes = MAX_SERVICE_ANSWER_BYTES,
                               .errorAnswerBytes = MAX_ERROR_ANSWER_BYTES},
                    .cancel = cancel});
    } catch (const std::exception& e) {
      reportsLogger()->error(std::string("Send umami event failed: ") + e.what(), &e);
    }
  };
  return senders;
}

namespace {

// Queues the usage report of one response.
void queueUsageReport(ReportQueue& queue, const ReportSenders& senders, const std::string& domain,
                      std::uint64_t bytes) {
  // Captures senders, domain and bytes by value, since the closure runs later on a worker thread.
  queue.submit("usage of " + domain, [senders, domain, bytes](const CancelToken& cancel, Clock::time_point deadline) {
    try {
      senders.usage(domain, bytes, cancel, remainingUntil(deadline));
    } catch (const std::exception& e) {
      reportsLogger()->error(std::string("Usage report failed: ") + e.what(), &e);
    }
  });
}

}  // namespace

DownloadHandlerClass enhancedDownloadHandlerClass(DownloadHandlerClass base, std::shared_ptr<ReportQueue> queue,
                                                  ReportSenders senders) {
  DownloadHookLayer layer;
  // The event says that a download started and how large the file is, so it goes when the
  // download starts, with the file's size, whatever part of the file the response then serves; a
  // download that the kinds below refuse did not start.
  layer.start = [queue, senders](DownloadHandler& handler, std::uint64_t size,
                                 const std::function<void(std::uint64_t)>& inner) {
    // The wrapped step runs first; if it throws, no event is queued.
    inner(size);
    const std::string domain = handler.server().domain();
    queue->submit("download event", [senders, domain, size](const CancelToken& cancel, Clock::time_point deadline) {
      senders.event(P2P_DOWNLOAD_EVENT, domain, size, cancel, remainingUntil(deadline));
    });
  };
  // The usage report after the response, not before: only then is it known how much of the file
  // it served (a resumed or multi-connection download asks for parts, each reported once at its
  // own length).
  layer.post = [queue, senders](DownloadHandler& handler, std::uint64_t size,
                                const std::function<void(std::uint64_t)>& inner) {
    inner(size);
    queueUsageReport(*queue, senders, handler.server().domain(), handler.bytesServed());
  };
  layer.exception = [queue, senders](DownloadHandler& handler, const std::exception& error,
                                     const std::function<void(const std::exception&)>& inner) {
    inner(error);
    // A failed response still reports the bytes it served before failing; one that served nothing
    // reports nothing.
    if (handler.bytesServed() > 0) queueUsageReport(*queue, senders, handler.server().domain(), handler.bytesServed());
  };
  return deriveHandlerClass(std::move(base), std::move(layer));
}

WebRTCManagerClass enhancedWebRTCManagerClass(WebRTCManagerClass base, std::shared_ptr<ReportQueue> queue,
                                              ReportSenders senders) {
  if (!base) return base;
  WebRTCHookLayer layer;
  layer.post = [queue, senders](WebRTCManager& /*manager*/, std::uint64_t sent,
                                const std::function<void(std::uint64_t)>& inner) {
    inner(sent);
    queue->submit("WebRTC download event", [senders, sent](const CancelToken& cancel, Clock::time_point deadline) {
      // WebRTC events carry no domain and use the bytes sent as the size.
      senders.event(P2P_WEBRTC_DOWNLOAD_EVENT, "", sent, cancel, remainingUntil(deadline));
    });
  };
  return deriveHookedManagerClass<WebRTCManager>(std::move(base), std::move(layer));
}

}  // namespace tvx
