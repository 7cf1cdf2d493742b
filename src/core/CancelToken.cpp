/*
 * Implements the shared cancellation flag. Every copy of a token points at one State, which holds
 * the flag and a map of wake-up callbacks keyed by increasing ids. cancel() sets the flag once and
 * runs the callbacks under the lock. A Subscription owns one id and removes its callback when it
 * is reset, destroyed or overwritten by a move.
 */
#include "core/CancelToken.h"

#include <map>
#include <mutex>

namespace tvx {

struct CancelToken::Subscription::State {
  // One lock for the flag and the callbacks: cancel() runs the callbacks while holding it, so a
  // Subscription's destructor cannot return while its callback is still running.
  std::mutex mutex;
  bool cancelled = false;
  // Ids start at 1 and are never reused, so a late erase cannot remove another subscription's
  // callback.
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> wakes;
};

CancelToken::CancelToken() : state_(std::make_shared<Subscription::State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  for (const auto& [id, wake] : state_->wakes) wake();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> wake) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    // Already cancelled: the wake runs here, under the lock, and the returned empty Subscription
    // owns nothing.
    wake();
    return {};
  }
  const auto id = state_->nextId++;
  state_->wakes.emplace(id, std::move(wake));
  return Subscription(state_, id);
}

CancelToken::Subscription::~Subscription() { reset(); }

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // The moved-from Subscription keeps no state, so its destructor erases nothing.
  other.id_ = 0;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelToken::Subscription::reset() {
  // Erasing under the lock waits out a cancel() that is running the callbacks, so this callback is
  // not running once reset returns.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->wakes.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tvx
