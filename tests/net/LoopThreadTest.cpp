// LoopThread and AsyncEvent: results and errors crossing threads, limits, stopping with work
// pending, and waits that are woken from the other side.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/AsyncEvent.h"
#include "net/LoopThread.h"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using net::AsyncEvent;
using net::LoopThread;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The timer is made on the executor of the coroutine that awaits it, so the sleep runs on
// whichever loop runs that coroutine.
asio::awaitable<void> sleepFor(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// With a delay of 0ms it still suspends once on the timer before it answers.
asio::awaitable<int> answerAfter(Clock::duration delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

// Sleeps first, so the exception comes from a coroutine that the loop has already resumed, not
// from its first step.
asio::awaitable<int> failWith(std::string text) {
  co_await sleepFor(1ms);
  throw std::out_of_range(text);
}

// ---------------------------------------------------------------------------
// LoopThread
// ---------------------------------------------------------------------------

TEST(LoopThread, SubmitReturnsTheResultOnTheCallersThread) {
  LoopThread loop("test");
  // The awaitable is made here on the test thread and handed to the loop; submit blocks until the
  // value comes back or the 5s limit runs out.
  EXPECT_EQ(loop.submit(answerAfter(10ms, 42), 5s), 42);
  // The factory form makes the coroutine on the loop itself.
  std::atomic<bool> madeOnLoop{false};
  // madeOnLoop is atomic because the loop thread writes it and this thread reads it after submit
  // returns.
  const auto text = loop.submit(
      [&]() -> asio::awaitable<std::string> {
        madeOnLoop = loop.isLoopThread();
        co_return "made";
      },
      5s);
  EXPECT_EQ(text, "made");
  EXPECT_TRUE(madeOnLoop);
  // An awaitable<void> needs no value back; here submit only has to return without throwing.
  loop.submit(sleepFor(1ms), 5s);  // void
}

TEST(LoopThread, SubmitRethrowsTheTasksErrorUnchanged) {
  LoopThread loop("test");
  try {
    loop.submit(failWith("no such peer"), 5s);
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no such peer");
  }
  // A task that failed does not stop the loop: the next submit still gets its value.
  EXPECT_EQ(loop.submit(answerAfter(0ms, 7), 5s), 7);  // the loop is still there
}

TEST(LoopThread, SubmitGivesUpAtItsLimitAndTheLoopStaysResponsive) {
  LoopThread loop("WebRTC");
  const auto started = Clock::now();
  try {
    // The 100ms limit is far shorter than the task's 10s. The message names the loop, here
    // "WebRTC", and gives the limit in milliseconds.
    loop.submit(answerAfter(10s, 1), 100ms);
    FAIL() << "no time-out";
  } catch (const net::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "No answer from the WebRTC loop within 100 ms");
  }
  // Under 2s shows that submit gave up near its limit instead of waiting out the task's 10s.
  EXPECT_LT(Clock::now() - started, 2s);
  // The abandoned 10s task does not hold up the loop, so a new task is still answered.
  EXPECT_EQ(loop.submit(answerAfter(0ms, 3), 5s), 3);
}

TEST(LoopThread, WaitingCallsAreRefusedOnTheLoopThread) {
  LoopThread loop("test");
  std::promise<std::string> refused;
  // The lambda runs on the loop thread, where a blocking submit would wait for itself; it must
  // throw logic_error at once instead.
  loop.post([&] {
    try {
      loop.submit(answerAfter(0ms, 1), 1s);
      refused.set_value("accepted");
    } catch (const std::logic_error& e) {
      // join is tried from the loop thread too. If it also throws logic_error, the submit error's
      // text is what gets reported.
      try {
        loop.join();
        refused.set_value("join accepted");
      } catch (const std::logic_error&) {
        refused.set_value(e.what());
      }
    }
  });
  auto answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  // The message names the loop ("test") and the refused call.
  EXPECT_EQ(answer.get(), "submit called on the test loop thread, which would wait for itself");
}

TEST(LoopThread, ATaskErrorGoesToTheHandlerAndTheLoopCarriesOn) {
  std::promise<std::string> reported;
  // The second argument receives, as an exception_ptr, each exception that escapes work posted to
  // the loop.
  LoopThread loop("test", [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.set_value(e.what());
    }
  });
  // The exception escapes the posted task and reaches the handler instead of ending the loop
  // thread.
  loop.post([] { throw std::runtime_error("handler failed"); });
  auto text = reported.get_future();
  ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text.get(), "handler failed");
  EXPECT_EQ(loop.submit(answerAfter(0ms, 9), 5s), 9);
}

TEST(LoopThread, StopReleasesWaitersAndLeavesPendingWorkUnrun) {
  AsyncEvent never;  // outlives the loop, whose destruction ends the wait still pending on it
  LoopThread loop("test");
  auto waiter = std::async(std::launch::async, [&] {
    // NO_LIMIT leaves stop as the only way for this submit to end.
    return loop.submit(
        [&]() -> asio::awaitable<int> {
          co_await never.wait();
          co_return 1;
        },
        LoopThread::NO_LIMIT);
  });
  // 50ms gives the task time to reach its wait on never before the loop is stopped.
  std::this_thread::sleep_for(50ms);
  loop.stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // Stopping ends the pending task, and its waiter gets CancelledError, not a value.
  EXPECT_THROW(waiter.get(), net::CancelledError);
  loop.join();
  EXPECT_FALSE(loop.running());

  bool ran = false;
  // After join, posted work is dropped without running and submit fails with CancelledError; ran
  // stays false.
  loop.post([&] { ran = true; });
  EXPECT_THROW(loop.submit(answerAfter(0ms, 1), 5s), net::CancelledError);
  EXPECT_FALSE(ran);
}

TEST(LoopThread, FinishEndsTheLoopOnceItsWorkIsDone) {
  LoopThread loop("test");
  std::atomic<bool> done{false};
  // co_spawn on the executor puts the work on the loop directly, with no submit waiting for it.
  asio::co_spawn(
      loop.executor(),
      [&]() -> asio::awaitable<void> {
        co_await sleepFor(100ms);
        done = true;
      },
      asio::detached);
  // finish lets the 100ms sleep complete before the loop ends: a 10ms join finds the thread still
  // running, and a 5s join sees it end with done set.
  loop.finish();
  EXPECT_FALSE(loop.join(10ms));
  EXPECT_TRUE(loop.join(5s));
  EXPECT_TRUE(done);
  EXPECT_FALSE(loop.running());
}

TEST(LoopThread, DestructorEndsALoopWithWorkStillWaiting) {
  const auto started = Clock::now();
  {
    LoopThread loop("test");
    // The 1h sleep and the queued empty task are still pending when the scope ends; the destructor
    // must not wait for them.
    asio::co_spawn(loop.executor(), sleepFor(1h), asio::detached);
    loop.post([] {});
  }
  // Well under the 1h sleep, so the destructor abandoned the pending work.
  EXPECT_LT(Clock::now() - started, 2s);
}

// ---------------------------------------------------------------------------
// AsyncEvent
// ---------------------------------------------------------------------------

TEST(AsyncEvent, SetBeforeTheWaitReturnsAtOnce) {
  AsyncEvent event;
  LoopThread loop("test");
  // The event is set before anyone waits, so every kind of wait below must return at once.
  event.set();
  EXPECT_TRUE(event.isSet());
  const auto started = Clock::now();
  // The limited wait gives true when the event came. The unlimited coroutine wait and the thread's
  // waitBlocking are then checked on the same event.
  EXPECT_TRUE(loop.submit(event.wait(10s), 5s));
  loop.submit(event.wait(), 5s);
  EXPECT_TRUE(event.waitBlocking(10s));
  // All three waits together took under 1s, far below their 10s limits.
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(AsyncEvent, SetFromAnotherThreadWakesCoroutinesOnSeveralLoops) {
  AsyncEvent event;
  LoopThread first("first");
  LoopThread second("second");
  std::vector<std::future<bool>> waits;
  // The first loop appears twice, so two coroutines wait on one loop and one on the other. Each
  // submit blocks, so each runs on its own std::async thread.
  for (auto* loop : {&first, &second, &first})
    waits.push_back(std::async(std::launch::async, [&event, loop] { return loop->submit(event.wait(10s), 20s); }));
  // 100ms lets all three waits start before the set.
  std::this_thread::sleep_for(100ms);
  const auto setAt = Clock::now();
  event.set();
  for (auto& wait : waits) EXPECT_TRUE(wait.get());
  // A single set from this thread woke all three within 1s, well inside their 10s limits.
  EXPECT_LT(Clock::now() - setAt, 1s);
}

TEST(AsyncEvent, WaitWithALimitReportsThatNothingCame) {
  AsyncEvent event;
  LoopThread loop("test");
  const auto started = Clock::now();
  // Both limited waits run out in turn, one on the loop and one on this thread, so together they
  // last at least 100 + 100 = 200ms.
  EXPECT_FALSE(loop.submit(event.wait(100ms), 5s));
  EXPECT_FALSE(event.waitBlocking(100ms));
  EXPECT_GE(Clock::now() - started, 200ms);
}

TEST(AsyncEvent, SetThenClearStillWakesThoseWaiting) {
  AsyncEvent event;
  LoopThread loop("test");
  auto coroutine = std::async(std::launch::async, [&] { return loop.submit(event.wait(10s), 20s); });
  auto thread = std::async(std::launch::async, [&] { return event.waitBlocking(10s); });
  std::this_thread::sleep_for(100ms);
  // clear follows set at once, yet both waits already pending still return true. The event ends
  // unset, so a fresh 50ms wait reports that nothing came.
  event.set();
  event.clear();
  EXPECT_TRUE(coroutine.get());
  EXPECT_TRUE(thread.get());
  EXPECT_FALSE(event.isSet());
  EXPECT_FALSE(loop.submit(event.wait(50ms), 5s));
}

TEST(AsyncEvent, CoroutineOnTheLoopReleasesAPlainThread) {
  AsyncEvent event;
  LoopThread loop("test");
  auto blocked = std::async(std::launch::async, [&] { return event.waitBlocking(10s); });
  // A set made on the loop thread wakes a plain thread blocked in waitBlocking.
  loop.post([&] { event.set(); });
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(AsyncEvent, ManySetsRacingManyWaitsLoseNoWakeUp) {
  LoopThread loop("test");
  // In each of the 200 rounds the set races the wait. Whether the set comes first and the wait
  // returns at once, or the wait comes first and the set wakes it, the result must be true.
  for (int round = 0; round < 200; ++round) {
    AsyncEvent event;  // every wait on it has ended before it goes
    auto setter = std::async(std::launch::async, [&] { event.set(); });
    EXPECT_TRUE(loop.submit(event.wait(5s), 10s)) << "round " << round;
    // The setter thread is joined before the event goes out of scope at the end of the round.
    setter.get();
  }
}

}  // namespace
}  // namespace tvx::test
