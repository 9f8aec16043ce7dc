// Slows down whoever guesses the password: per client address, a few wrong ones in a row are free,
// after that the address is refused (429) for a time that doubles with each further wrong one.
// Only the loop's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tarqen_stream {

class PasswordLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Wrong passwords in a row that cost nothing.
  static constexpr int kFree = 3;
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{300};
  // The addresses remembered; past it the one whose last wrong password is oldest is forgotten.
  static constexpr std::size_t kCapacity = 1024;

  // How long `address` must still wait; zero when it may try.
  std::chrono::seconds wait_for(const std::string &address, Clock::time_point now) const;
  void wrong(const std::string &address, Clock::time_point now);
  void right(const std::string &address);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int wrong_in_a_row = 0;
    Clock::time_point last_wrong;
    Clock::time_point blocked_until;
  };
  void make_room(Clock::time_point now);

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarqen_stream
