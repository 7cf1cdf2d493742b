#include "core/ProcessExit.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Utils.h"

namespace tvx {
namespace {

constexpr std::size_t STAGES = static_cast<std::size_t>(ExitStage::errorReports) + 1;

struct Steps {
  std::mutex mutex;
  std::array<std::vector<std::function<void()>>, STAGES> byStage;
};

// Never destroyed: a service may register from a static's destructor after main has returned.
Steps& steps() {
  static detail::NoDestructor<Steps> instance;
  return instance.get();
}

}  // namespace

void atProcessExit(ExitStage stage, std::function<void()> step) {
  std::lock_guard lock(steps().mutex);
  steps().byStage[static_cast<std::size_t>(stage)].push_back(std::move(step));
}

void runProcessExitSteps() {
  decltype(Steps::byStage) taken;
  {
    std::lock_guard lock(steps().mutex);
    taken = std::exchange(steps().byStage, {});
  }
  for (auto& stage : taken) {
    for (auto& step : stage) {
      try {
        step();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the process is ending; the next step still runs
      }
    }
  }
}

}  // namespace tvx
