// The camera's control, firmware and focus requests, taken off the HTTP loop. libuvc gives a
// control request no timeout, so a camera that stops answering holds whichever thread asked for
// good: here that is one worker thread of its own, which takes the requests one at a time, as the
// camera does, while the loop goes on serving streams, events and snapshots. Each request is bounded:
// past its time it is answered 504, and a job still in the camera then is left to it.
#pragma once

#include <event2/event.h>
#include <event2/http.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace tarqen_stream {

struct Answer {
  int code = 200;
  nlohmann::ordered_json body;
};

class ControlWorker {
 public:
  // Runs on the worker thread; touches nothing the loop uses.
  using Job = std::function<Answer()>;
  // Runs on the loop's thread with the answer for a request.
  using Reply = std::function<void(evhttp_request *, const Answer &)>;

  // Requests waiting behind the one in the camera; past this many a request is answered 503 at
  // once (a camera that stopped answering would otherwise gather every client's requests).
  static constexpr std::size_t kMaxWaiting = 32;

  ControlWorker(event_base *base, std::chrono::milliseconds timeout, Reply reply);
  // Leaves a job that is still in the camera to its thread, which is never waited for.
  ~ControlWorker();
  ControlWorker(const ControlWorker &) = delete;
  ControlWorker &operator=(const ControlWorker &) = delete;

  // On the loop's thread: `job` runs after those before it, and its answer (or a 504 once the time
  // is up) goes to `request`.
  void submit(evhttp_request *request, Job job);
  // Whether a job is in the camera now.
  bool busy() const;
  // Waits up to `grace` for the job in the camera to end. False when it is still there.
  bool settle(std::chrono::milliseconds grace);
  // The server is ending: the requests not yet answered are dropped with their connections.
  void drop_pending();

 private:
  struct Shared;
  struct Pending {
    evhttp_request *request;
    event *timer;
  };
  static void on_done(evutil_socket_t, short, void *self);
  static void on_timeout(evutil_socket_t, short, void *pending_id);
  void deliver();
  void expire(std::uint64_t id);
  void answer(std::uint64_t id, const Answer &answer);

  event_base *base_;
  std::chrono::milliseconds timeout_;
  Reply reply_;
  // Kept alive by the worker thread too, which may outlive this object when it is stuck.
  std::shared_ptr<Shared> shared_;
  event *done_event_ = nullptr;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
};

}  // namespace tarqen_stream
