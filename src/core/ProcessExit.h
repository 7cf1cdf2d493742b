// What has to stop before the process ends, and in which order. Services that start work which
// may still be under way at exit (background reports, clipboard owners, the error reporter's
// sender) register a step here when they start; the one owner that main makes runs the steps
// stage by stage when the program is done, before the libraries they use are torn down.
//
// The order is written once, here: reports are drained first (they may still log an error,
// which goes to the error reporter), then the clipboard is released, then the error reporter's
// last records leave. The network library is set up by the owner before any of them and torn
// down only after main has returned.
//
// Threads: any thread may register; runProcessExitSteps from the owner (the main thread) only.
#pragma once

#include <functional>

namespace tvx {

enum class ExitStage {
  reports,       // background reports: a short grace, then cancelled
  clipboard,     // clipboard tools that hold a copied link
  errorReports,  // the error reporter's queue: flushed, bounded
};

// Registers a step of `stage`. Steps of one stage run in the order they were registered, each once.
void atProcessExit(ExitStage stage, std::function<void()> step);

// Runs every registered step, stage by stage in the order of ExitStage, and forgets them. A step
// that throws is skipped over. Steps registered while this runs wait for the next call.
void runProcessExitSteps();

}  // namespace tvx
