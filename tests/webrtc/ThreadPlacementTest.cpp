// Placing a thread on one CPU in the batch class, and giving it everything back.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/ThreadPlacement.h"

namespace tvx {
namespace {

// -1 marks a value that was not found or not read.
struct Placement {
  int cpus = 0;
  int firstCpu = -1;
  int policy = -1;
};

// Reads the calling thread's CPU mask and scheduling policy. firstCpu is the lowest CPU in the
// mask.
Placement currentPlacement() {
  Placement found;
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  found.cpus = CPU_COUNT(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE && found.firstCpu < 0; ++cpu)
    if (CPU_ISSET(cpu, &set)) found.firstCpu = cpu;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &found.policy, &param);
  return found;
}

// Runs in a new thread so placing and releasing never change the test thread. Placed, the thread
// has only the target CPU and SCHED_BATCH; released, it has every allowed CPU and SCHED_OTHER.
TEST(ThreadPlacementTest, PlacesTheCallingThreadOnlyAndReleasesIt) {
  const auto& cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  const int target = cpus.back();
  Placement placed, released;
  bool ok = false;
  std::thread([&] {
    ok = placeCurrentThread(target);
    placed = currentPlacement();
    releaseCurrentThread();
    released = currentPlacement();
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(placed.cpus, 1);
  EXPECT_EQ(placed.firstCpu, target);
  EXPECT_EQ(placed.policy, SCHED_BATCH);
  EXPECT_EQ(released.cpus, static_cast<int>(cpus.size()));
  EXPECT_EQ(released.policy, SCHED_OTHER);
  // The caller of the test was never touched.
  EXPECT_EQ(currentPlacement().cpus, static_cast<int>(cpus.size()));
  EXPECT_EQ(currentPlacement().policy, SCHED_OTHER);
}

// With fewer than two CPUs no connection CPU is given. Otherwise the turn is shared with earlier
// calls, so the test does not expect a start point: two rounds must repeat the same order, and one
// round must hold each allowed CPU once.
TEST(ThreadPlacementTest, ConnectionsTakeTheCpusInTurn) {
  const auto& cpus = allowedCpus();
  if (cpus.size() < 2) {
    EXPECT_FALSE(nextConnectionCpu().has_value());
    return;
  }
  std::vector<int> seen;
  for (std::size_t i = 0; i < 2 * cpus.size(); ++i) seen.push_back(nextConnectionCpu().value());
  for (std::size_t i = 0; i < cpus.size(); ++i) EXPECT_EQ(seen[i], seen[i + cpus.size()]);
  std::vector<int> firstRound(seen.begin(), seen.begin() + static_cast<long>(cpus.size()));
  std::sort(firstRound.begin(), firstRound.end());
  EXPECT_EQ(firstRound, cpus);
}

}  // namespace
}  // namespace tvx
