// The push upload: the program sends the file to the service in numbered chunks, several at a
// time, each with its CRC-32C, retries each chunk on its own with back-off and jitter, stops the
// whole upload as soon as one chunk has failed for good, then commits the chunk list, ends the
// upload and waits until the service reports the file ready. Its fall-back is the pull upload.
//
// The pipeline: one producer thread plans chunks into a bounded queue, up to eight consumer
// threads send them, one monitor thread prints progress. A queued chunk is only its place in the
// file: its bytes are read from the file when it is checksummed and again while its request
// streams them, so memory stays small whatever the chunk size. Every wait looks at the
// pipeline's cancellation at least every two seconds and every request is cancelled through the
// HTTP client's token, so no thread outlives execute().
//
// Threads: tell, execute and commit run on the share flow's thread (execute starts and joins the
// pipeline's threads); cancel() may come from any thread (Ctrl+C); the tunables below are set
// before execute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/upload/BaseUpload.h"
#include "addons/upload/UploadAnswers.h"
#include "core/SharedFile.h"

namespace tvx::upload {

// One chunk: its number (from 1) and where its bytes are in the file.
struct ChunkData {
  int chunkIndex = 0;
  std::uint64_t offset = 0;
  std::uint64_t dataSize = 0;
  std::uint64_t totalChunks = 0;
};

class PushUpload : public BaseUpload {
 public:
  PushUpload(std::optional<std::string> serialNumber, UploadHandlers handlers, UploadTiming timing = {});
  ~PushUpload() override;

  int maxRetriesPerChunk = DEFAULT_MAX_RETRIES_PER_CHUNK;
  double initialRetryDelay = DEFAULT_INITIAL_RETRY_DELAY_SECONDS;
  double retryBackoffFactor = DEFAULT_RETRY_BACKOFF_FACTOR;
  double retryJitter = DEFAULT_RETRY_JITTER_SECONDS;
  // Where the available memory is read (tests give a file of their own).
  std::filesystem::path meminfoPath = "/proc/meminfo";

  const char* mode() const override { return "push"; }
  // The announcement, then the chunk plan from its answer.
  nlohmann::json tell(const std::string& uid, const std::string& filePath, const std::string& retention,
                      const std::optional<std::string>& link) override;
  std::shared_ptr<UploadResult> execute(const nlohmann::json& announcement, const std::string& filePath) override;
  std::unique_ptr<UploadStrategy> createFallbackStrategy() override;

  // Posts the successful chunk answers to the commit URL (3 retries); never throws.
  nlohmann::json commit(const std::string& uid, const std::string& filePath, const std::string& retention,
                        const std::vector<nlohmann::json>& uploadResponses);
  static std::uint32_t _calculateChunkChecksum(std::string_view bytes);
  std::optional<double> _getAvailableMemoryGB() const;
  int _adjustConcurrencyForMemory(std::uint64_t chunkSize) const;

  struct PipelineOutcome {
    std::vector<nlohmann::json> results;  // in completion order
    UploadStatus status = UploadStatus::SUCCESS;
  };
  // The chunk pipeline. Throws net::TimeoutError ("Operation timed out"), net::CancelledError
  // (cancel()) or the error that broke it.
  PipelineOutcome _postFile(const std::string& uid, const std::string& retention, const std::string& filePath);

  const PushPlan& plan() const { return plan_; }

 private:
  struct Pipeline;
  nlohmann::json _asyncPostChunk(Pipeline& pipeline, const ChunkData& chunk, const std::string& uid,
                                 const std::string& retention, const std::string& filePath);
  nlohmann::json _postChunk(const ChunkData& chunk, const std::string& uid, const std::string& retention,
                            const std::string& filePath, const CancelToken& cancel);
  void _chunkProducer(Pipeline& pipeline);
  void _chunkConsumer(Pipeline& pipeline, const std::string& uid, const std::string& retention,
                      const std::string& filePath);
  void _progressMonitor(Pipeline& pipeline, std::uint64_t fileSize);

  PushPlan plan_;
  std::unique_ptr<net::HttpClient> client_;
  // The file as execute() found it; set before the pipeline's threads start, read by them.
  std::shared_ptr<SharedFile> file_;
};

}  // namespace tvx::upload
