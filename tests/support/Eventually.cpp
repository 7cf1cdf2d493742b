/*
 * Polls a predicate at a fixed step until a deadline, then asks once more, so a condition met
 * during the last sleep counts.
 */
#include "support/Eventually.h"

#include <thread>

namespace tvx::test {

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(step);
  }
  return predicate();
}

}  // namespace tvx::test
