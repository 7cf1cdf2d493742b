#include "addons/gui/ChildRun.h"

#include <signal.h>

#include <csignal>

namespace tvx::gui {

namespace {

// Drops whole lines from the front until `bytes` fits in `limit` (a single longer line is cut).
void keepTail(std::string& bytes, std::size_t limit) {
  if (bytes.size() <= limit) return;
  std::size_t cut = bytes.size() - limit;
  const auto lineEnd = bytes.find('\n', cut);
  cut = lineEnd == std::string::npos ? cut : lineEnd + 1;
  bytes.erase(0, cut);
}

}  // namespace

ChildRun::ChildRun(std::vector<std::string> argv)
    : process_([&] {
        Process::Options options;
        options.argv = std::move(argv);
        options.output = Process::Output::MERGED;
        // Lines are taken from the callback; the process's own line queue is never read.
        options.lineBufferLimit = 4096;
        options.terminateGrace = STOP_GRACE;
        options.onOutput = [pending = pending_](Process::Stream, std::string_view piece) {
          std::lock_guard lock(pending->mutex);
          pending->bytes.append(piece);
          keepTail(pending->bytes, PENDING_LIMIT);
        };
        return options;
      }()) {}

ChildRun::~ChildRun() = default;

std::string ChildRun::takeOutput() {
  const bool ended = process_.waitForOutputEnd(Process::Clock::now());
  std::string taken;
  {
    std::lock_guard lock(pending_->mutex);
    auto& bytes = pending_->bytes;
    const auto lastBreak = bytes.rfind('\n');
    if (ended) {
      taken.swap(bytes);
      if (!taken.empty() && taken.back() != '\n') taken += '\n';
    } else if (lastBreak != std::string::npos) {
      taken = bytes.substr(0, lastBreak + 1);
      bytes.erase(0, lastBreak + 1);
    }
  }
  std::erase(taken, '\r');
  return taken;
}

std::optional<int> ChildRun::finished() {
  if (status_) return status_;
  if (stopDeadline_ && Process::Clock::now() >= *stopDeadline_) {
    status_ = process_.terminate(std::chrono::milliseconds(0));
    return status_;
  }
  // Whatever the child started shares its output; the run is over once that has ended too. Until
  // then the child is not reaped, so that its process group can still be signalled.
  if (!process_.waitForOutputEnd(Process::Clock::now())) return std::nullopt;
  status_ = process_.exitStatus();
  return status_;
}

void ChildRun::stop() {
  if (status_ || stopDeadline_) return;
  stopDeadline_ = Process::Clock::now() + STOP_GRACE;
  // The whole group, as Ctrl+C in a terminal would: the child and whatever it started. The child
  // is not reaped yet (see finished), so its id still names its group.
  ::kill(-process_.pid(), SIGTERM);
}

}  // namespace tvx::gui
