/*
 * Pins the calling thread to one CPU in the batch scheduling class and later gives it back the
 * process's full CPU set. That set is read once on first use and serves both for restoring and for
 * rotating through. nextConnectionCpu hands out those CPUs in turn from a shared atomic counter.
 */
#include "webrtc/ThreadPlacement.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>

namespace tvx {

namespace {

// CPUs outside 0..CPU_SETSIZE-1 are skipped. If none remain, the call asks for an empty mask,
// which the system refuses, so the result is false.
bool setCpus(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool setPolicy(int policy) {
  sched_param param{};
  // SCHED_BATCH and SCHED_OTHER both take priority 0.
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

}  // namespace

const std::vector<int>& allowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> found;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed query gives an empty list, so nextConnectionCpu returns nothing and
    // releaseCurrentThread leaves affinity alone.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return found;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
    return found;
  }();
  return cpus;
}

std::optional<int> nextConnectionCpu() {
  static std::atomic<std::size_t> next{0};
  const auto& cpus = allowedCpus();
  if (cpus.size() < 2) return std::nullopt;
  // With allowed CPUs {0, 2, 3}, successive calls give 0, 2, 3, 0 and so on, whichever thread
  // calls.
  return cpus[next.fetch_add(1, std::memory_order_relaxed) % cpus.size()];
}

bool placeCurrentThread(int cpu) {
  // Both changes are attempted, so a refused pin still gets the batch class; the result is true
  // only when both succeeded.
  const bool placed = setCpus({cpu});
  return setPolicy(SCHED_BATCH) && placed;
}

void releaseCurrentThread() {
  if (!allowedCpus().empty()) setCpus(allowedCpus());
  setPolicy(SCHED_OTHER);
}

}  // namespace tvx
