/*
 * Tests WorkerGroup: add starts named workers, numbering them "#1" to "#n" when given a count, and
 * hands each a stop token that requestStop signals for all. join(limit) waits at most that long,
 * returns the names still running, and can be called again. One worker's exception requests stop
 * for the whole group and is kept in firstError, and the destructor stops and joins.
 */
#include "net/WorkerGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace tvx::net {
namespace {

using namespace std::chrono_literals;

// Waits on the token the group hands each worker, as a real job's loop does.
void untilStopped(std::stop_token token) {
  while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
}

TEST(WorkerGroup, OneStopRequestEndsEveryWorker) {
  WorkerGroup group;
  std::atomic<int> ended = 0;
  group.add("probe", 3, [&](std::stop_token token) {
    untilStopped(token);
    ++ended;
  });
  // No stop has been requested yet, so every worker outlasts the 20 ms join and all three numbered
  // names come back.
  EXPECT_EQ(group.join(20ms), (std::vector<std::string>{"probe #1", "probe #2", "probe #3"}));
  group.requestStop();
  EXPECT_TRUE(group.join(5s).empty());
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(group.firstError());
}

TEST(WorkerGroup, BoundedJoinNamesOnlyTheStragglersAndWaitsForThemLater) {
  WorkerGroup group;
  std::atomic<bool> release = false;
  group.add("quick", [](std::stop_token) {});
  group.add("slow", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);  // deaf to the stop request
  });
  group.requestStop();
  // The quick worker has already ended, so only the one ignoring its token is named.
  EXPECT_EQ(group.join(50ms), std::vector<std::string>{"slow"});
  release = true;
  EXPECT_TRUE(group.join(5s).empty());
}

TEST(WorkerGroup, AFailureStopsTheSiblingsAndIsKept) {
  WorkerGroup group;
  std::atomic<int> stoppedSiblings = 0;
  group.add("sibling", 2, [&](std::stop_token token) {
    untilStopped(token);
    ++stoppedSiblings;
  });
  group.add("failing", [](std::stop_token) { throw std::runtime_error("chunk 7 refused"); });
  // The test never calls requestStop, so only the throw can end the siblings and let this join
  // come back empty.
  EXPECT_TRUE(group.join(5s).empty());
  EXPECT_TRUE(group.stopRequested());
  EXPECT_EQ(stoppedSiblings, 2);
  ASSERT_TRUE(group.firstError());
  try {
    std::rethrow_exception(group.firstError());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 7 refused");
  }
}

TEST(WorkerGroup, DestructorStopsAndJoins) {
  std::atomic<int> ended = 0;
  {
    WorkerGroup group;
    group.add("report", 2, [&](std::stop_token token) {
      untilStopped(token);
      ++ended;
    });
  }
  // Neither requestStop nor join was called, so both counts come from the destructor stopping and
  // joining.
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace tvx::net
