/*
 * Runs the push upload. tell reads the push plan (endpoints, method, chunk size, commit URL) from
 * the announcement, so it must come before execute. execute opens the file as a SharedFile, runs
 * the _postFile pipeline, then checks in turn that the file is unchanged, that the chunks
 * succeeded, the optional commit, end, and the readiness check. _postFile starts one progress
 * monitor, one producer and several consumers that share one Pipeline, whose mutex and condition
 * variable guard a bounded chunk queue, a progress queue and the results. Each consumer posts its
 * chunks through _asyncPostChunk, which retries _postChunk with backoff. A permanent chunk
 * failure, a user cancel or an exception signals the pipeline; that cancels requests in flight and
 * wakes every wait, and _postFile then joins the threads and turns their state into an outcome or
 * an exception.
 */
#include "addons/upload/PushUpload.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "addons/upload/PullUpload.h"
#include "core/InputLimits.h"
#include "core/SharedFile.h"
#include "core/Utils.h"
#include "core/codec/Crc32c.h"
#include "core/codec/Percent.h"
#include "net/NetErrors.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tvx::upload {
namespace {

using Clock = std::chrono::steady_clock;

std::string format(const char* pattern, double value) {
  char buffer[64];
  // Output longer than the 64-byte buffer is cut short; format("%.2f", 1.5) gives "1.50".
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// CRC-32C of a stretch of the file, read in pieces within the version the upload began with.
std::uint32_t checksumOfRange(const SharedFile& file, std::uint64_t offset, std::uint64_t length) {
  // The buffer holds at most 1 MiB, so a 5 MiB chunk is read and checksummed in at least five
  // pieces, each continuing the previous CRC.
  std::string buffer(std::min<std::uint64_t>(length, 1 * MiB), '\0');
  std::uint32_t crc = 0;
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = file.readAt(offset, buffer.data(), want);
    // A zero read before the length is used up means the file ended early; the exception makes
    // this attempt fail in _asyncPostChunk.
    if (got == 0) throw std::runtime_error("The file became shorter while being uploaded");
    crc = crc32c(std::string_view(buffer.data(), got), crc);
    offset += got;
    length -= got;
  }
  return crc;
}

// The decimal text of an answer's "checksum", a number or a text.
std::optional<std::string> checksumText(const nlohmann::json& answer) {
  const auto it = answer.find("checksum");
  if (it == answer.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Numbers become decimal text so that they compare with the decimal text sent in the request;
  // any other type compares as its JSON text.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return it->dump();
}

bool permanentlyFailed(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("permanent_failure");
  if (it != result.end() && it->is_boolean() && it->get<bool>()) return true;
  // _asyncPostChunk's final failure carries both the flag and this text.
  return messageOf(result, "").find("FAILED PERMANENTLY") != std::string::npos;
}

}  // namespace

// What the pipeline's threads share; every member under `mutex`.
struct PushUpload::Pipeline {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  CancelToken requests;  // cancels the chunk requests in flight

  // Descriptors only, no file bytes; there is one end marker per consumer.
  std::deque<std::optional<ChunkData>> chunks;  // nullopt: end marker
  std::size_t capacity = DEFAULT_QUEUE_SIZE;
  // Counts end markers too, since consumers call chunkDone for them; _postFile waits for it to
  // reach 0.
  std::size_t unfinished = 0;                // taken or waiting, not yet marked done
  // true for each chunk that succeeded, false for each that failed; the monitor counts only true.
  std::deque<std::optional<bool>> progress;  // nullopt: end marker
  bool producerDone = false;
  bool monitorDone = false;
  int threadsRunning = 0;

  std::vector<nlohmann::json> results;
  // Only the first permanent failure is kept; later ones only add to results.
  std::optional<int> failedChunk;
  std::string failedMessage;

  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 0;
  int consumers = 0;

  // After this, every condition wait in the pipeline ends, chunk requests in flight are cancelled,
  // and sleep returns false.
  void signal() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    changed.notify_all();
    requests.cancel();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  // False when the wait ran out or cancellation came first.
  bool putChunk(std::optional<ChunkData> item, std::optional<Clock::duration> wait) {
    std::unique_lock lock(mutex);
    // Cancellation also ends the wait, and the check below then refuses a full queue; with room
    // left, an item is still queued after cancellation.
    const auto fits = [&] { return chunks.size() < capacity || cancelled; };
    if (wait) {
      if (!changed.wait_for(lock, *wait, fits)) return false;
    } else {
      changed.wait(lock, fits);
    }
    if (chunks.size() >= capacity) return false;
    chunks.push_back(item);
    ++unfinished;
    changed.notify_all();
    return true;
  }
  // nullopt when the wait ran out.
  std::optional<std::optional<ChunkData>> takeChunk(Clock::duration wait) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, wait, [&] { return !chunks.empty(); })) return std::nullopt;
    auto item = chunks.front();
    chunks.pop_front();
    changed.notify_all();
    return item;
  }
  void chunkDone() {
    std::lock_guard lock(mutex);
    if (unfinished > 0) --unfinished;
    changed.notify_all();
  }
  void report(std::optional<bool> item) {
    std::lock_guard lock(mutex);
    progress.push_back(item);
    changed.notify_all();
  }
  // Sleeps up to `wait`; false when cancelled.
  bool sleep(std::chrono::duration<double> wait) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, wait, [&] { return cancelled; });
  }
};

// The client keeps no cookies; it carries the chunk and commit requests.
PushUpload::PushUpload(std::optional<std::string> serialNumber, UploadHandlers handlers, UploadTiming timing)
    : BaseUpload(std::move(serialNumber), std::move(handlers), timing),
      client_(std::make_unique<net::HttpClient>(net::ClientOptions{.keepCookies = false})) {}

PushUpload::~PushUpload() = default;

std::unique_ptr<UploadStrategy> PushUpload::createFallbackStrategy() {
  return std::make_unique<PullUpload>(serialNumber(), handlers(), timing());
}

std::uint32_t PushUpload::_calculateChunkChecksum(std::string_view bytes) { return crc32c(bytes); }

std::optional<double> PushUpload::_getAvailableMemoryGB() const {
  std::ifstream in(meminfoPath);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return availableGiBFromMeminfo(text.str());
}

int PushUpload::_adjustConcurrencyForMemory(std::uint64_t chunkSize) const {
  return concurrencyForMemory(_getAvailableMemoryGB(), chunkSize);
}

// plan_ is read from the answer even when it failed; a size that cannot be read counts as 0.
nlohmann::json PushUpload::tell(const std::string& uid, const std::string& filePath, const std::string& retention,
                                const std::optional<std::string>& link) {
  auto answer = BaseUpload::tell(uid, filePath, retention, link);
  std::error_code ec;
  const auto size = fs::file_size(filePath, ec);
  plan_ = readPushPlan(answer, ec ? 0 : size);
  return answer;
}

std::shared_ptr<UploadResult> PushUpload::execute(const nlohmann::json& announcement, const std::string& filePath) {
  auto result = std::make_shared<UploadResult>();
  const auto fail = [&](std::string message) {
    result->success = false;
    result->message = std::move(message);
    return result;
  };
  try {
    const auto identity = readUploadIdentity(announcement);
    if (!identity) return fail("Missing required upload parameters");
    // These travel as headers of every chunk.
    if (!headerSafe(identity->uid) || !headerSafe(identity->retentionPeriod)) {
      return fail("The service's upload parameters hold characters that no request header may carry");
    }
    // The version uploaded: chunks are checksummed from it, and a change ends the upload.
    file_ = SharedFile::open(filePath);
    flushPrint("Start to upload file.\n");
    auto outcome = _postFile(identity->uid, identity->retentionPeriod, filePath);
    // First: a chunk refused because the file changed under it failed for that reason.
    if (!file_->unchanged(false)) return fail("The file changed during the upload; share it again");
    if (outcome.status == UploadStatus::CANCELLED_BY_CHUNK_FAILURE) {
      flushPrint("\nUpload was cancelled due to chunk failure!");
      return fail("Upload cancelled due to chunk failure");
    }
    std::vector<nlohmann::json> successful;
    std::size_t objects = 0;
    // Results that are not objects count in neither number. With 5 objects of which 4 succeeded,
    // this fails with "Upload failed: 4/5 chunks successful".
    for (const auto& r : outcome.results) {
      if (!r.is_object()) continue;
      ++objects;
      if (succeeded(r)) successful.push_back(r);
    }
    if (successful.empty() || successful.size() != objects) {
      return fail("Upload failed: " + std::to_string(successful.size()) + "/" + std::to_string(objects) +
                  " chunks successful");
    }
    flushPrint("\nAll chunks uploaded successfully, waiting for server verification...");
    if (plan_.commitUrl) {
      const auto committed = commit(identity->uid, filePath, identity->retentionPeriod, successful);
      if (!succeeded(committed)) return fail("Commit failed: " + messageOf(committed, "Unknown error"));
    }
    // totalChunks is sent as text and counts every result, including those that are not objects.
    const auto ended = end(identity->uid, identity->fileSize, identity->fileName, identity->retentionPeriod,
                           {{"totalChunks", std::to_string(outcome.results.size())}});
    const auto link = uploadLink(ended);
    // Tells a link that came but was refused apart from one that never came.
    if (!link)
      return fail(textMember(ended, "link") ? "The service's upload link is not a plain URL"
                                            : "No upload link received from server");
    if (!_waitForServerReady(identity->uid, identity->fileName, identity->fileSize)) {
      return fail("Server verification failed");
    }
    result->success = true;
    result->link = *link;
    return result;
  } catch (const std::exception& e) {
    report("Push upload failed", &e);
    return fail(e.what());
  }
}

nlohmann::json PushUpload::commit(const std::string& uid, const std::string& filePath, const std::string& retention,
                                  const std::vector<nlohmann::json>& uploadResponses) {
  // Without a commit URL the answer is a success, so the caller goes on.
  if (!plan_.commitUrl) return {{"success", true}, {"message", "No commit endpoint, skipping commit"}};
  try {
    // The body is built inside the retried call, so each attempt reads the file size and the held
    // context again.
    return _retryApiCall([&] {
      const fs::path path(filePath);
      nlohmann::ordered_json body = {{"t", retention},
                                     {"uid", uid},
                                     {"size", fs::file_size(path)},
                                     {"serialNumber", serialNumber()},
                                     {"filename", path.filename().string()},
                                     {"uploadResponses", uploadResponses}};
      if (const auto context = serverContext()) body["context"] = *context;
      const auto response = client_->post(*plan_.commitUrl, net::Body::json(body),
                                          {.limits = {.connect = std::chrono::seconds(DEFAULT_COMMIT_TIMEOUT),
                                                      .total = std::chrono::seconds(DEFAULT_COMMIT_TIMEOUT),
                                                      .answerBytes = MAX_SERVICE_ANSWER_BYTES,
                                                      .errorAnswerBytes = MAX_ERROR_ANSWER_BYTES},
                                           .cancel = cancelToken()});
      // An HTTP error status throws; what _retryApiCall does not retry is reported below and
      // returned as a failure answer.
      response.raiseForStatus();
      auto answer = response.json();
      _handleResponse(answer);
      return answer;
    });
  } catch (const std::exception& e) {
    report("Commit failed", &e);
    return failure(e.what());
  }
}

PushUpload::PipelineOutcome PushUpload::_postFile(const std::string& uid, const std::string& retention,
                                                  const std::string& filePath) {
  const fs::path path(filePath);
  const std::string fileName = path.filename().string();
  // Opened here only when execute did not set it.
  if (!file_) file_ = SharedFile::open(filePath);
  const std::uint64_t size = file_->size();
  if (size == 0) {
    flushPrint("[" + localTimestamp() + "] Uploading empty file: " + fileName);
    return {};
  }
  Pipeline pipeline;
  pipeline.chunkSize = plan_.chunkSize ? plan_.chunkSize : calculateOptimalChunkSize(size);
  // Rounds up: a 10 MiB file in 4 MiB chunks gives 3 chunks.
  pipeline.totalChunks = (size + pipeline.chunkSize - 1) / pipeline.chunkSize;
  // No more consumers than chunks, so 3 chunks never run more than 3 consumers.
  pipeline.consumers =
      static_cast<int>(std::min<std::uint64_t>(_adjustConcurrencyForMemory(pipeline.chunkSize), pipeline.totalChunks));
  // Room for every consumer plus two: 8 consumers give a capacity of 10, and fewer consumers still
  // get at least 3.
  pipeline.capacity = static_cast<std::size_t>(std::max(DEFAULT_QUEUE_SIZE, pipeline.consumers + 2));
  flushPrint("[" + localTimestamp() + "] Uploading to server");

  // Ctrl+C: the pipeline stops as a chunk failure would, and the run ends as cancelled.
  std::atomic<bool> byUser = false;
  const auto onCancel = cancelToken().subscribe([&] {
    byUser = true;
    pipeline.signal();
  });

  std::vector<std::jthread> threads;
  // threadsRunning goes up before the thread starts, so the clean-up wait cannot see 0 before a
  // thread has begun. A body that throws signals the pipeline instead of ending the process.
  const auto run = [&](auto body) {
    {
      std::lock_guard lock(pipeline.mutex);
      ++pipeline.threadsRunning;
    }
    threads.emplace_back([&pipeline, body] {
      try {
        body();
      } catch (...) {
        pipeline.signal();
      }
      std::lock_guard lock(pipeline.mutex);
      --pipeline.threadsRunning;
      pipeline.changed.notify_all();
    });
  };
  std::exception_ptr error;
  try {
    run([&] {
      _progressMonitor(pipeline, size);
      std::lock_guard lock(pipeline.mutex);
      pipeline.monitorDone = true;
    });
    run([&] { _chunkProducer(pipeline); });
    for (int i = 0; i < pipeline.consumers; ++i) run([&] { _chunkConsumer(pipeline, uid, retention, filePath); });

    // 100 MiB gives 3000 s, plus 5 retries × 60 s, or 3300 s; 1 MiB gives the 300 s floor plus 300
    // s.
    const double perMiB = static_cast<double>(size) / static_cast<double>(MiB) * 30.0;
    const double totalTimeout = std::max(300.0, perMiB) + maxRetriesPerChunk * 60.0;
    {
      std::unique_lock lock(pipeline.mutex);
      // producerDone is set once every chunk and end marker has been queued or given up.
      const bool settled = pipeline.changed.wait_for(lock, std::chrono::duration<double>(totalTimeout),
                                                     [&] { return pipeline.producerDone || pipeline.cancelled; });
      if (!settled) {
        lock.unlock();
        flushPrint("Upload timed out after " + format("%g", totalTimeout) +
                   " seconds. Cancelling remaining operations.");
        pipeline.signal();
        // Caught just below and printed without a report.
        throw net::TimeoutError("Operation timed out");
      }
    }
    // Every chunk queued is done, or the upload was cancelled.
    {
      std::unique_lock lock(pipeline.mutex);
      while (!pipeline.cancelled && pipeline.unfinished > 0) pipeline.changed.wait_for(lock, 1s);
    }
    // The end marker stops the monitor; it gets 5 s to print what is still queued.
    pipeline.report(std::nullopt);
    {
      std::unique_lock lock(pipeline.mutex);
      pipeline.changed.wait_for(lock, 5s, [&] { return pipeline.monitorDone; });
    }
  } catch (const net::TimeoutError& e) {
    flushPrint(std::string("Error during upload: ") + e.what());
    error = std::current_exception();
  } catch (const std::exception& e) {
    report("Error during upload", &e);
    flushPrint(std::string("Error during upload: ") + e.what());
    pipeline.signal();
    error = std::current_exception();
  }
  if (byUser) flushPrint("Upload cancelled by user.");

  // Clean-up: everything stops at the signal (requests are cancelled, waits are short).
  pipeline.signal();
  {
    std::unique_lock lock(pipeline.mutex);
    // After 10 s without every thread ending, clear() still joins and so blocks until they finish.
    if (!pipeline.changed.wait_for(lock, 10s, [&] { return pipeline.threadsRunning == 0; })) {
      lock.unlock();
      flushPrint("Cleanup timeout, forcing cleanup");
    }
  }
  threads.clear();  // joins
  // An error from the run takes precedence over a user's cancel.
  if (error) std::rethrow_exception(error);
  if (byUser) throw net::CancelledError("Upload cancelled by user");

  PipelineOutcome outcome;
  outcome.results = std::move(pipeline.results);
  if (pipeline.failedChunk) {
    flushPrint("\nUpload cancelled due to chunk " + std::to_string(*pipeline.failedChunk) +
               " failure: " + pipeline.failedMessage);
    outcome.status = UploadStatus::CANCELLED_BY_CHUNK_FAILURE;
  }
  return outcome;
}

void PushUpload::_chunkProducer(Pipeline& pipeline) {
  const std::uint64_t size = file_->size();
  try {
    for (std::uint64_t k = 0; k < pipeline.totalChunks; ++k) {
      if (pipeline.isCancelled()) {
        flushPrint("Producer: Cancellation detected, stopping at chunk " + std::to_string(k + 1));
        break;
      }
      // A 10 MiB file in 4 MiB chunks gives chunk 1 at 0 with 4 MiB, chunk 2 at 4 MiB with 4 MiB
      // and chunk 3 at 8 MiB with 2 MiB; indices start at 1.
      const std::uint64_t offset = k * pipeline.chunkSize;
      if (offset >= size) break;
      ChunkData chunk{static_cast<int>(k + 1), offset, std::min(pipeline.chunkSize, size - offset),
                      pipeline.totalChunks};
      // After 5 s the put waits without a limit, which cancellation still ends.
      if (!pipeline.putChunk(chunk, 5s) && !pipeline.isCancelled()) pipeline.putChunk(chunk, std::nullopt);
    }
  } catch (const std::exception& e) {
    report("Error in chunk producer", &e);
    flushPrint(std::string("Error in chunk producer: ") + e.what());
    pipeline.signal();
  }
  for (int i = 0; i < pipeline.consumers; ++i) {
    // Each marker gets 1 s and then one more try; the first marker that cannot be queued stops the
    // rest.
    if (!pipeline.putChunk(std::nullopt, 1s) && !pipeline.putChunk(std::nullopt, 0s)) break;
  }
  std::lock_guard lock(pipeline.mutex);
  pipeline.producerDone = true;
  pipeline.changed.notify_all();
}

void PushUpload::_chunkConsumer(Pipeline& pipeline, const std::string& uid, const std::string& retention,
                                const std::string& filePath) {
  while (!pipeline.isCancelled()) {
    auto item = pipeline.takeChunk(2s);
    // A timeout only returns to the loop's cancellation check.
    if (!item) continue;  // the loop looks at the cancellation again
    if (!*item) {
      // chunkDone follows every take, markers included, so unfinished stays in step with the
      // queue.
      pipeline.chunkDone();
      return;
    }
    const ChunkData& chunk = **item;
    if (pipeline.isCancelled()) {
      pipeline.chunkDone();
      return;
    }
    bool stop = false;
    try {
      auto result = _asyncPostChunk(pipeline, chunk, uid, retention, filePath);
      std::lock_guard lock(pipeline.mutex);
      if (permanentlyFailed(result)) {
        if (!pipeline.failedChunk) {
          pipeline.failedChunk = chunk.chunkIndex;
          pipeline.failedMessage = messageOf(result, "Unknown error");
        }
        stop = true;
      }
      pipeline.results.push_back(std::move(result));
    } catch (const std::exception& e) {
      report("Consumer error", &e);
      const std::string message = "Consumer error for chunk " + std::to_string(chunk.chunkIndex) + ": " + e.what();
      std::lock_guard lock(pipeline.mutex);
      pipeline.results.push_back({{"success", false}, {"message", message}, {"permanent_failure", true}});
      if (!pipeline.failedChunk) {
        pipeline.failedChunk = chunk.chunkIndex;
        pipeline.failedMessage = message;
      }
      stop = true;
    }
    // Stops the other threads after a permanent failure; chunkDone comes after, so _postFile's
    // wait also sees the cancellation.
    if (stop) pipeline.signal();
    pipeline.chunkDone();
    if (stop) return;
  }
}

nlohmann::json PushUpload::_asyncPostChunk(Pipeline& pipeline, const ChunkData& chunk, const std::string& uid,
                                           const std::string& retention, const std::string& filePath) {
  // One generator per consumer thread, seeded once.
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string name = "Chunk #" + std::to_string(chunk.chunkIndex);
  double delay = initialRetryDelay;
  std::string lastError;
  for (int attempt = 1; attempt <= maxRetriesPerChunk; ++attempt) {
    const std::string n = std::to_string(attempt);
    if (pipeline.isCancelled()) {
      flushPrint(name + ": Upload cancelled before attempt " + n);
      pipeline.report(false);
      return failure(name + " cancelled before attempt " + n);
    }
    if (attempt > 1) {
      std::uniform_real_distribution<double> jitter(-retryJitter, retryJitter);
      // With a first delay of 1.0, a factor of 2.0 and a jitter of 0.5, attempts 2 to 5 wait 1, 2,
      // 4 and 8 s, each ±0.5 s and never below 0.
      const double wait = std::max(0.0, delay + jitter(random));
      flushPrint("Retrying chunk #" + std::to_string(chunk.chunkIndex) + " (attempt " + n + "/" +
                 std::to_string(maxRetriesPerChunk) + ") in " + format("%.2f", wait) + "s...");
      if (!pipeline.sleep(std::chrono::duration<double>(wait))) {
        pipeline.report(false);
        return failure(name + " cancelled during retry delay");
      }
      delay *= retryBackoffFactor;
    }
    const auto started = Clock::now();
    nlohmann::json result;
    try {
      // An exception, such as a file read that came up short or a missing endpoint, uses up an
      // attempt and goes straight to the next one.
      result = _postChunk(chunk, uid, retention, filePath, pipeline.requests);
    } catch (const std::exception& e) {
      lastError = "Executor error for chunk #" + std::to_string(chunk.chunkIndex) + ": " + e.what();
      flushPrint(lastError);
      report(lastError, &e);
      continue;
    }
    if (succeeded(result)) {
      pipeline.report(true);
      return result;
    }
    // A failed attempt that took at least 120 s is recorded as a timeout rather than with the
    // service's message.
    if (Clock::now() - started >= std::chrono::seconds(DEFAULT_CHUNK_EXECUTOR_TIMEOUT)) {
      lastError = name + " executor timeout after " + std::to_string(DEFAULT_CHUNK_EXECUTOR_TIMEOUT) + " seconds";
      continue;
    }
    lastError = result.is_object() ? messageOf(result, "Unknown error") : "Non-dict result";
    flushPrint(name + " attempt " + n + (attempt == maxRetriesPerChunk ? " failed (FINAL): " : " failed: ") +
               lastError);
  }
  const std::string message =
      name + " FAILED PERMANENTLY after " + std::to_string(maxRetriesPerChunk) + " attempts. Last error: " + lastError;
  flushPrint(message);
  pipeline.report(false);
  // Carries both marks that permanentlyFailed looks for.
  return {{"success", false}, {"message", message}, {"permanent_failure", true}};
}

nlohmann::json PushUpload::_postChunk(const ChunkData& chunk, const std::string& uid, const std::string& retention,
                                      const std::string& filePath, const CancelToken& cancel) {
  const std::string index = std::to_string(chunk.chunkIndex);
  const fs::path path(filePath);
  const std::string checksum = std::to_string(checksumOfRange(*file_, chunk.offset, chunk.dataSize));
  // Endpoints are taken by chunkIndex - 1; at() throws when the plan has fewer, which
  // _asyncPostChunk counts as a failed attempt.
  const std::string& url = plan_.endpoints.at(static_cast<std::size_t>(chunk.chunkIndex - 1));
  const std::string size = std::to_string(file_->size());
  const std::string fileName = path.filename().string();
  const net::FileRange range{path, chunk.offset, chunk.dataSize};
  // A chunk may take as long as it moves: 60 s without progress ends it, the attempt as a whole
  // gets the executor's limit.
  const net::Limits limits{.connect = std::chrono::seconds(DEFAULT_CHUNK_UPLOAD_TIMEOUT),
                           .total = std::chrono::seconds(DEFAULT_CHUNK_EXECUTOR_TIMEOUT),
                           .lowSpeed = net::LowSpeedLimit{1, std::chrono::seconds(DEFAULT_CHUNK_UPLOAD_TIMEOUT)},
                           .answerBytes = MAX_SERVICE_ANSWER_BYTES,
                           .errorAnswerBytes = MAX_ERROR_ANSWER_BYTES};
  try {
    net::Response response;
    std::string method = plan_.method;
    // The method is compared without regard to letter case; anything other than PUT goes as a
    // multipart POST.
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (method == "PUT") {
      net::Fields headers = {{"Content-Type", "application/octet-stream"},
                             {"X-Upload-UID", uid},
                             {"X-Upload-T", retention},
                             {"X-Upload-Filename", percentEncodePath(fileName)},
                             {"X-Upload-Size", size},
                             {"X-Upload-Serial", serialNumber()},
                             {"X-Upload-Chunk-Index", index},
                             {"X-Upload-Total-Chunks", std::to_string(chunk.totalChunks)},
                             {"X-Upload-Checksum", checksum}};
      headers = _addContextToHeaders(std::move(headers));
      for (const auto& [headerName, value] : headers) {
        // A header value that cannot be sent fails the attempt without a request.
        if (!headerSafe(value)) return failure("Request error for chunk " + index + ": unsafe " + headerName);
      }
      response = client_->put(url, net::Body::file(range, "application/octet-stream"),
                              {.headers = headers, .limits = limits, .cancel = cancel});
    } else {
      std::vector<net::Part> parts = {net::Part::field("uid", uid),
                                      net::Part::field("t", retention),
                                      net::Part::field("filename", fileName),
                                      net::Part::field("size", size),
                                      net::Part::field("serialNumber", serialNumber()),
                                      net::Part::field("chunkIndex", index),
                                      net::Part::field("totalChunks", std::to_string(chunk.totalChunks)),
                                      net::Part::field("checksum", checksum)};
      if (const auto context = serverContext()) parts.push_back(net::Part::field("context", *context));
      parts.push_back(net::Part::file("file", index, range));
      response = client_->post(url, net::Body::multipart(std::move(parts)), {.limits = limits, .cancel = cancel});
    }
    if (response.status >= 400) {
      // The body of an error status is not read.
      return failure("HTTP error " + std::to_string(response.status) + " for chunk " + index);
    }
    nlohmann::json answer;
    try {
      answer = response.json();
    } catch (const nlohmann::json::parse_error& e) {
      report("Chunk answer is not JSON", &e);
      return failure("JSON decode error for chunk " + index + ": " + e.what());
    }
    _handleResponse(answer);
    if (succeeded(answer)) {
      // The echo is checked only on success; an answer without a checksum is accepted.
      if (const auto echoed = checksumText(answer); echoed && *echoed != checksum) {
        return failure("Checksum mismatch for chunk " + index);
      }
    }
    return answer;
  } catch (const net::TransportError& e) {
    report("Chunk request failed", &e);
    if (e.timedOut()) return failure("Timeout for chunk " + index);
    return failure("Connection error for chunk " + index + ": " + e.what());
  } catch (const ConnectionError& e) {
    report("Chunk request failed", &e);
    return failure("Connection error for chunk " + index + ": " + e.what());
  } catch (const net::InvalidRequestError& e) {
    report("Chunk request failed", &e);
    return failure("Request error for chunk " + index + ": " + e.what());
  } catch (const net::CancelledError& e) {
    return failure("Request error for chunk " + index + ": " + e.what());
  }
}

// Prints after each successful chunk and returns at the end marker, or when cancelled with nothing
// left in the queue.
void PushUpload::_progressMonitor(Pipeline& pipeline, std::uint64_t fileSize) {
  const auto start = Clock::now();
  std::uint64_t successful = 0;
  while (true) {
    std::optional<bool> item;
    {
      std::unique_lock lock(pipeline.mutex);
      if (!pipeline.changed.wait_for(lock, 1s, [&] { return !pipeline.progress.empty() || pipeline.cancelled; })) {
        continue;
      }
      if (pipeline.progress.empty()) {
        lock.unlock();
        flushPrint("Progress monitoring cancelled.");
        return;
      }
      item = pipeline.progress.front();
      pipeline.progress.pop_front();
    }
    if (!item) return;
    if (!*item) continue;
    ++successful;
    const double total = static_cast<double>(pipeline.totalChunks);
    // An estimate from whole chunks: a 10 MiB file in 3 chunks shows 3.33 MiB and 33.33% after the
    // first success.
    const double sent = std::min(static_cast<double>(successful) * static_cast<double>(fileSize) / total,
                                 static_cast<double>(fileSize));
    // At least 1 s, so the rate stays finite right after the start.
    const double elapsed = std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    const double percent = fileSize == 0 ? 100.0 : sent * 100.0 / static_cast<double>(fileSize);
    flushPrint("Progress: " + std::to_string(successful) + "/" + std::to_string(pipeline.totalChunks) + " chunks. " +
               formatSize(sent) + "/" + formatSize(static_cast<double>(fileSize)) + " (" + format("%.2f", percent) +
               "%), " + formatSize(sent / elapsed) + "/sec");
  }
}

}  // namespace tvx::upload
