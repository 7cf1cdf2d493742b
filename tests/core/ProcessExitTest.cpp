#include "core/ProcessExit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {
namespace {

// Services register when they first start, in whatever order the run reaches them; the exit
// order is the stages' own.
TEST(ProcessExit, StepsRunByStageNotByRegistrationAndOnlyOnce) {
  std::vector<std::string> ran;
  atProcessExit(ExitStage::errorReports, [&] { ran.push_back("error reports"); });
  atProcessExit(ExitStage::clipboard, [&] { ran.push_back("clipboard"); });
  atProcessExit(ExitStage::reports, [&] { throw std::runtime_error("a report's step failed"); });
  atProcessExit(ExitStage::reports, [&] { ran.push_back("reports"); });
  runProcessExitSteps();
  EXPECT_EQ(ran, (std::vector<std::string>{"reports", "clipboard", "error reports"}));
  runProcessExitSteps();
  EXPECT_EQ(ran.size(), 3U);
}

}  // namespace
}  // namespace tvx
