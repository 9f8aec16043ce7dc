/*
 * Runs jobs that may block on one detached thread and brings their answers back to the libevent
 * loop. submit() arms a timer, queues the job and notes the request in pending_; the thread runs
 * the job, stores its Answer and activates an event that makes the loop call deliver(). The timer
 * and deliver() both end in answer(), where whichever comes first removes the entry and the other
 * finds none. Shared is guarded by its mutex, while pending_ and next_id_ belong to the loop's
 * thread alone. Activating an event from another thread needs libevent's threading support enabled
 * before the base is made.
 */
#include "control_worker.h"

#include <signal.h>

#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "annotated_mutex.h"

namespace tarqen_stream {

using tarqen_cam::MutexLock;

// Everything both threads touch. `running` is true only while a job runs outside the lock, and
// `changed` signals new work, the end of a job and the shutdown alike, so every waiter tests its
// own condition again.
struct ControlWorker::Shared {
  struct Queued {
    std::uint64_t id;
    Job job;
    std::chrono::steady_clock::time_point deadline;
  };
  tarqen_cam::Mutex mutex;
  tarqen_cam::ConditionVariable changed;
  std::deque<Queued> queue TARQEN_GUARDED_BY(mutex);
  std::vector<std::pair<std::uint64_t, Answer>> done TARQEN_GUARDED_BY(mutex);
  bool running TARQEN_GUARDED_BY(mutex) = false;
  bool ending TARQEN_GUARDED_BY(mutex) = false;
  event *done_event TARQEN_GUARDED_BY(mutex) = nullptr;  // null once the loop no longer takes answers
};

namespace {

// What the timer of one request needs: the worker and which request.
struct TimerArgument {
  ControlWorker *worker;
  std::uint64_t id;
};

// The stream drops trailing zeros: 1500 ms gives "1.5" and 5000 ms gives "5".
std::string seconds_text(std::chrono::milliseconds timeout) {
  std::ostringstream text;
  text << static_cast<double>(timeout.count()) / 1000;
  return text.str();
}

}  // namespace

ControlWorker::ControlWorker(event_base *base, std::chrono::milliseconds timeout, Reply reply)
    : base_(base), timeout_(timeout), reply_(std::move(reply)), shared_(std::make_shared<Shared>()) {
  // With no descriptor and no timeout the event never fires by itself, only through event_active.
  done_event_ = event_new(base_, -1, 0, on_done, this);
  if (done_event_ == nullptr) throw std::bad_alloc();
  {
    MutexLock lock(shared_->mutex);
    shared_->done_event = done_event_;
  }
  // The quit signals are the loop's; the worker may be stuck in the camera when they come.
  sigset_t quit_signals, previous;
  sigemptyset(&quit_signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit_signals, signal_number);
  // A new thread inherits the mask of its creator, so the signals are blocked before it starts and
  // the loop's own mask is put back afterwards.
  pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
  // Captures only the shared state, never `this`, because the thread may still be inside a job
  // when the ControlWorker is gone.
  std::thread([shared = shared_] {
    MutexLock lock(shared->mutex);
    for (;;) {
      while (!shared->ending && shared->queue.empty()) shared->changed.wait(lock);
      if (shared->ending) return;
      Shared::Queued item = std::move(shared->queue.front());
      shared->queue.pop_front();
      // Its client was already told that the camera did not answer in time.
      if (std::chrono::steady_clock::now() >= item.deadline) continue;
      shared->running = true;
      // The job runs without the lock; otherwise submit() and busy() would block the loop for as
      // long as the camera does.
      lock.unlock();
      Answer answer;
      // An exception leaving a thread's function would end the process, so it becomes a 500
      // answer.
      try {
        answer = item.job();
      } catch (const std::exception &e) {
        answer = Answer{500, {{"error", e.what()}}};
      }
      lock.lock();
      shared->running = false;
      shared->changed.notify_all();
      if (shared->done_event == nullptr) continue;
      shared->done.emplace_back(item.id, std::move(answer));
      // Activated under the lock: the destructor clears done_event under the same lock before
      // freeing it, so the event still exists here. Several activations may merge into one
      // callback, which is why deliver() takes all the answers at once.
      event_active(shared->done_event, EV_READ, 0);
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ControlWorker::~ControlWorker() {
  drop_pending();
  {
    MutexLock lock(shared_->mutex);
    shared_->ending = true;
    shared_->done_event = nullptr;
    shared_->queue.clear();
  }
  shared_->changed.notify_all();
  event_free(done_event_);
}

void ControlWorker::submit(evhttp_request *request, Job job) {
  const std::uint64_t id = next_id_++;
  auto argument = std::make_unique<TimerArgument>(TimerArgument{this, id});
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
  // 2500 ms becomes 2 s and 500000 µs.
  const timeval after{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  // The timer is armed first: a request the loop could not bound is never handed to the camera.
  event *timer = evtimer_new(base_, on_timeout, argument.get());
  if (timer == nullptr || evtimer_add(timer, &after) != 0) {
    if (timer != nullptr) event_free(timer);
    reply_(request, Answer{503, {{"error", "out of memory"}}});
    return;
  }
  bool queued = false;
  {
    MutexLock lock(shared_->mutex);
    // The running job has already left the queue, so up to 32 requests wait in addition to it.
    if (shared_->queue.size() < kMaxWaiting) {
      shared_->queue.push_back({id, std::move(job), std::chrono::steady_clock::now() + timeout_});
      queued = true;
    }
  }
  if (!queued) {
    event_free(timer);
    if (evhttp_add_header(evhttp_request_get_output_headers(request), "Retry-After", "5") != 0) {
      reply_(request, Answer{503, {{"error", "out of memory"}}});
      return;
    }
    reply_(request,
           Answer{503, {{"error", "the camera is busy: " + std::to_string(kMaxWaiting) + " requests are waiting"}}});
    return;
  }
  shared_->changed.notify_all();
  argument.release();  // the timer's from here on: freed with it in answer() or drop_pending()
  // The job may already have finished, yet its answer cannot miss this entry: deliver() runs on
  // the loop's thread, which is still in submit().
  pending_.emplace(id, Pending{request, timer});
}

bool ControlWorker::busy() const {
  MutexLock lock(shared_->mutex);
  return shared_->running;
}

bool ControlWorker::settle(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  MutexLock lock(shared_->mutex);
  // Jobs not yet started are dropped without an answer; their requests stay in pending_ until
  // their timer or drop_pending() ends them.
  shared_->queue.clear();
  while (shared_->running) {
    // On a timeout `running` is read again, as the job may have ended just as the time ran out.
    if (!shared_->changed.wait_until(lock, until)) return !shared_->running;
  }
  return true;
}

void ControlWorker::drop_pending() {
  for (auto &[id, pending] : pending_) {
    // The argument is reachable only through the timer, so it is fetched and deleted before
    // event_free.
    delete static_cast<TimerArgument *>(event_get_callback_arg(pending.timer));
    event_free(pending.timer);
  }
  pending_.clear();
}

void ControlWorker::on_done(evutil_socket_t, short, void *self) { static_cast<ControlWorker *>(self)->deliver(); }

void ControlWorker::on_timeout(evutil_socket_t, short, void *argument) {
  // Copied, because expire() leads to answer(), which deletes the argument.
  const TimerArgument where = *static_cast<TimerArgument *>(argument);
  where.worker->expire(where.id);
}

void ControlWorker::deliver() {
  std::vector<std::pair<std::uint64_t, Answer>> done;
  {
    MutexLock lock(shared_->mutex);
    // Only the swap is done under the lock, so sending replies does not hold up the worker.
    done.swap(shared_->done);
  }
  for (const auto &[id, answer_of_job] : done) answer(id, answer_of_job);
}

void ControlWorker::expire(std::uint64_t id) {
  answer(id, Answer{504, {{"error", "the camera did not answer within " + seconds_text(timeout_) + " s"}}});
}

// A request answered late, by its timer, has no entry any more.
void ControlWorker::answer(std::uint64_t id, const Answer &answer) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const Pending pending = it->second;
  // The entry is gone before reply_ runs, so the request cannot be answered a second time.
  pending_.erase(it);
  delete static_cast<TimerArgument *>(event_get_callback_arg(pending.timer));
  event_free(pending.timer);
  reply_(pending.request, answer);
}

}  // namespace tarqen_stream
