#include "password_limiter.h"

#include <algorithm>

namespace tarqen_stream {

std::chrono::seconds PasswordLimiter::wait_for(const std::string &address, Clock::time_point now) const {
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.blocked_until <= now) return std::chrono::seconds(0);
  // Rounded up: a client that waits what it is told is let in.
  return std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now);
}

void PasswordLimiter::wrong(const std::string &address, Clock::time_point now) {
  if (entries_.find(address) == entries_.end() && entries_.size() >= kCapacity) make_room(now);
  Entry &entry = entries_[address];
  entry.wrong_in_a_row = std::min(entry.wrong_in_a_row + 1, 64);
  entry.last_wrong = now;
  const int over = entry.wrong_in_a_row - kFree;
  if (over <= 0) return;
  const auto pause = over >= 10 ? kLongestPause : std::min(kLongestPause, kFirstPause * (1 << (over - 1)));
  entry.blocked_until = now + pause;
}

void PasswordLimiter::right(const std::string &address) { entries_.erase(address); }

// An address whose pause ended long ago is no threat any more; otherwise the oldest gives way, so
// that a flood from many addresses cannot grow the table.
void PasswordLimiter::make_room(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.blocked_until + kLongestPause < now && it->second.last_wrong + kLongestPause < now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() < kCapacity) return;
  entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
    return a.second.last_wrong < b.second.last_wrong;
  }));
}

}  // namespace tarqen_stream
