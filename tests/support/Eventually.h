// Polling for a condition another thread brings about. Any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tvx::test {

// Asks `predicate` every `step` until it holds or `limit` has passed; its last answer.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace tvx::test
