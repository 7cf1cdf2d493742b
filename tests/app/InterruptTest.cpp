/*
 * Tests the process-wide interrupt state. An InterruptAction registers a callback that an
 * interrupt request runs. interruptRequested and throwIfInterrupted read the resulting flag,
 * reportUserInterrupt prints the exit message, and InterruptWatcher turns SIGINT and SIGTERM into
 * requests. Both the flag and the registered actions outlive a single test, so every test starts
 * from, and leaves behind, a reset state.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "app/Interrupt.h"
#include "core/Utils.h"
#include "support/Capture.h"

namespace tvx {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { resetInterruptForTesting(); }
  void TearDown() override { resetInterruptForTesting(); }
  // Collects what the interrupt code prints, so MessageIsPrintedOnce can compare the exact lines.
  test::PrintCapture printed;
};

TEST_F(InterruptTest, ActionRunsOnceAndAnActionInstalledLateRefusesToStart) {
  int calls = 0;
  {
    InterruptAction action([&] { ++calls; });
    EXPECT_NO_THROW(throwIfInterrupted());
    requestInterruptForTesting();
    // A second request must not run the action again; calls stays at 1.
    requestInterruptForTesting();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(interruptRequested());
  EXPECT_THROW(throwIfInterrupted(), UserInterrupt);

  int lateCalls = 0;
  // Once the flag is set, constructing an action throws UserInterrupt before its callback could
  // ever run.
  EXPECT_THROW(InterruptAction late([&] { ++lateCalls; }), UserInterrupt);
  EXPECT_EQ(lateCalls, 0);
}

TEST_F(InterruptTest, RemovedActionIsNotRun) {
  int calls = 0;
  {
    // The action is destroyed here, so the request below finds nothing registered to call.
    InterruptAction action([&] { ++calls; });
  }
  requestInterruptForTesting();
  EXPECT_EQ(calls, 0);
}

// An add-on's command gets the request and chooses its own ending: the run is not marked as
// interrupted (its status stands), until a request comes with no command running.
TEST_F(InterruptTest, AHandedOverRequestIsTheActionsAlone) {
  int calls = 0;
  {
    // With handedOver, the request goes to this command alone, and the flag stays clear while it
    // runs.
    InterruptAction command([&] { ++calls; }, InterruptAction::Request::handedOver);
    requestInterruptForTesting();
    EXPECT_FALSE(interruptRequested());
    EXPECT_NO_THROW(throwIfInterrupted());
  }
  EXPECT_EQ(calls, 1);
  // The handed-over request left the flag clear, so a new action can still be installed. Only a
  // request made with no handed-over command running marks the run.
  EXPECT_NO_THROW(InterruptAction next([] {}));
  requestInterruptForTesting();
  EXPECT_TRUE(interruptRequested());
}

TEST_F(InterruptTest, MessageIsPrintedOnce) {
  reportUserInterrupt();
  reportUserInterrupt();
  // An empty line and then the message, printed once even though it was reported twice.
  EXPECT_EQ(printed.lines(), (std::vector<std::string>{"", "Exiting on user request (Ctrl+C)..."}));
}

TEST_F(InterruptTest, SignalsReachTheActionThroughTheWatcher) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    resetInterruptForTesting();
    InterruptWatcher watcher;
    // The callback is awaited through a promise with a time limit. A callback run off this thread
    // is still seen, and a lost signal fails after 10 seconds instead of hanging the test.
    std::promise<void> ran;
    InterruptAction action([&] { ran.set_value(); });
    ASSERT_EQ(std::raise(signo), 0);
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(interruptRequested());
  }
}

TEST(InterruptDeathTest, SecondSignalEndsTheProcessAtOnce) {
  // The threadsafe style runs the death test's child as a fresh run of the test binary rather than
  // a plain fork, which matters once signal handling may involve other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first SIGINT starts an action that sleeps for 60 seconds. The second must end the process
  // with status 128 + SIGINT (130 where SIGINT is 2). If it waited instead, the 30-second sleep
  // and exit(0) would give status 0.
  EXPECT_EXIT(
      {
        resetInterruptForTesting();
        InterruptWatcher watcher;
        // The action blocks like a clean-up that hangs; the second signal must not wait for it.
        InterruptAction hang([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
        std::raise(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::raise(SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace tvx
