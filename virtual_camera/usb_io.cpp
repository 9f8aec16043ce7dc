// Transfers and the event loop that completes them (libusb's io.c), and the camera leaving the bus
// and coming back, which the loop and every pending transfer see as a bus event (libusb's hotplug.c
// has the same place).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include <poll.h>

#include "usb_state.h"

namespace tarqen_vcam::detail {
namespace {

// Longest libusb_handle_events_completed waits when nothing happens; only a safety net, the
// event loop is woken for everything it has to do.
constexpr auto kWaitCap = std::chrono::milliseconds(100);
// A held stream transfer is completed empty at this fraction of its timeout, as the bus would
// complete it with empty packets, so only a transfer the camera really neglects times out.
constexpr double kKeepAliveFraction = 0.8;
// Callbacks run per call at most. Like libusb after one round of events, the call then returns, so
// that libuvc's handler loop gets to look at its stop flag while frames keep coming.
constexpr int kDispatchBatch = 32;

}  // namespace

void remove_pending(libusb_context *ctx, TransferPriv *p) {
  auto it = std::find(ctx->pending.begin(), ctx->pending.end(), p);
  if (it != ctx->pending.end()) ctx->pending.erase(it);
}

// Moves a pending transfer to the ready queue with `status` and no data.
void complete_empty(libusb_context *ctx, TransferPriv *p, libusb_transfer_status status) {
  remove_pending(ctx, p);
  libusb_transfer *t = xfer(p);
  t->status = status;
  t->actual_length = 0;
  for (int k = 0; k < t->num_iso_packets; ++k) {
    t->iso_packet_desc[k].actual_length = 0;
    t->iso_packet_desc[k].status = status;
  }
  p->state = TransferPriv::State::ready;
  ctx->ready.push_back(p);
}

namespace {

TransferPriv *first_stream_transfer(libusb_context *ctx, libusb_device_handle *h) TARQEN_USB_LOCKED {
  for (TransferPriv *p : ctx->pending) {
    libusb_transfer *t = xfer(p);
    if (t->dev_handle == h && t->endpoint == kStreamEndpoint) return p;
  }
  return nullptr;
}

// Feeds the handle's pending stream transfers, oldest first, while the camera has bytes to send;
// then completes empty the ones held too long (below).
void produce(libusb_context *ctx, libusb_device_handle *h, Clock::time_point now, const Settings &set,
             Clock::time_point &next) TARQEN_USB_LOCKED {
  for (;;) {
    TransferPriv *p = first_stream_transfer(ctx, h);
    if (!p || !h->stream.has_data(now, set, next)) break;
    remove_pending(ctx, p);
    libusb_transfer *t = xfer(p);
    // A bulk transfer is one payload; an isochronous one a payload per packet, packet k at
    // k * (the first packet's length), as libusb_get_iso_packet_buffer_simple finds it.
    const int packets = std::min(t->num_iso_packets, p->iso_packets);
    const StreamRoom room{t->buffer, t->length, packets, packets > 0 ? t->iso_packet_desc[0].length : 0};
    t->actual_length = h->stream.fill(room, [t](int k, std::size_t bytes) {
      t->iso_packet_desc[k].status = LIBUSB_TRANSFER_COMPLETED;
      t->iso_packet_desc[k].actual_length = static_cast<unsigned>(bytes);
    });
    t->status = LIBUSB_TRANSFER_COMPLETED;
    p->state = TransferPriv::State::ready;
    ctx->ready.push_back(p);
  }
  for (std::size_t i = 0; i < ctx->pending.size();) {
    TransferPriv *p = ctx->pending[i];
    libusb_transfer *t = xfer(p);
    if (t->dev_handle != h || t->endpoint != kStreamEndpoint || !p->has_deadline) {
      ++i;
      continue;
    }
    const auto keep_alive =
        p->submitted + std::chrono::duration_cast<Clock::duration>((p->deadline - p->submitted) * kKeepAliveFraction);
    if (now >= keep_alive) {
      complete_empty(ctx, p, LIBUSB_TRANSFER_COMPLETED);
    } else {
      next = std::min(next, keep_alive);
      ++i;
    }
  }
}

// The camera's side of one turn of the event loop: frames due, transfers timed out. Returns the
// time of the next thing to do.
Clock::time_point run_due_work(libusb_context *ctx, Clock::time_point now, bool &unplug_due) TARQEN_USB_LOCKED {
  Clock::time_point next = now + kWaitCap;
  const Settings set = settings();
  for (libusb_device_handle *h : ctx->handles) {
    if (!h->stream.active()) continue;
    if (const auto unplug_at = h->stream.unplug_at()) {
      if (now >= *unplug_at) {
        unplug_due = true;
        return now;
      }
      next = std::min(next, *unplug_at);
    }
    produce(ctx, h, now, set, next);
  }
  for (std::size_t i = 0; i < ctx->pending.size();) {
    TransferPriv *p = ctx->pending[i];
    if (p->has_deadline && now >= p->deadline) {
      complete_empty(ctx, p, LIBUSB_TRANSFER_TIMED_OUT);
    } else {
      if (p->has_deadline) next = std::min(next, p->deadline);
      ++i;
    }
  }
  return next;
}

}  // namespace

void drop_transfers_of(libusb_context *ctx, libusb_device_handle *h) {
  auto of_handle = [h](TransferPriv *p) { return xfer(p)->dev_handle == h; };
  for (TransferPriv *p : ctx->pending)
    if (of_handle(p)) {
      p->state = TransferPriv::State::idle;
      xfer(p)->dev_handle = nullptr;
    }
  for (TransferPriv *p : ctx->ready)
    if (of_handle(p)) {
      p->state = TransferPriv::State::idle;
      p->cancelling = false;
      xfer(p)->dev_handle = nullptr;
    }
  auto idle = [](TransferPriv *p) TARQEN_USB_LOCKED { return p->state == TransferPriv::State::idle; };
  ctx->pending.erase(std::remove_if(ctx->pending.begin(), ctx->pending.end(), idle), ctx->pending.end());
  ctx->ready.erase(std::remove_if(ctx->ready.begin(), ctx->ready.end(), idle), ctx->ready.end());
}

void wake_all() {
  Usb &u = usb();
  MutexLock lock(g_usb_mutex);
  for (libusb_context *ctx : u.contexts) ctx->cv.notify_all();
}

namespace {

// The bus's own clock: brings the camera back when the return=S fault says, and takes it off when
// the unplug-open=S fault says. On a thread of its own, started when first needed and kept for the
// process's life: while the camera is away, or open without a stream, no event loop need be running
// that could do it.
struct BusClock {
  Mutex mutex;  // guards everything below; a leaf under the USB state lock
  ConditionVariable cv;
  std::optional<Clock::time_point> return_at TARQEN_GUARDED_BY(mutex);
  std::optional<Clock::time_point> unplug_at TARQEN_GUARDED_BY(mutex);
  bool started TARQEN_GUARDED_BY(mutex) = false;
};

BusClock &bus_clock() {
  static auto *c = new BusClock;  // never destroyed: the clock's thread outlives static destruction
  return *c;
}

void run_bus_clock() {
  BusClock &c = bus_clock();
  MutexLock lock(c.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (c.return_at && now >= *c.return_at) {
      c.return_at.reset();
      lock.unlock();
      do_replug();
      lock.lock();
    } else if (c.unplug_at && now >= *c.unplug_at) {
      c.unplug_at.reset();
      lock.unlock();
      count_fault_unplug();
      do_unplug();
      lock.lock();
    } else if (c.return_at || c.unplug_at) {
      c.cv.wait_until(lock, std::min(c.return_at.value_or(Clock::time_point::max()),
                                     c.unplug_at.value_or(Clock::time_point::max())));
    } else {
      c.cv.wait(lock);
    }
  }
}

void start_bus_clock(BusClock &c) TARQEN_REQUIRES(c.mutex) {
  if (!c.started) {
    std::thread(run_bus_clock).detach();
    c.started = true;
  }
  c.cv.notify_all();
}

void schedule_return(Clock::time_point at) {
  BusClock &c = bus_clock();
  MutexLock lock(c.mutex);
  c.return_at = at;
  start_bus_clock(c);
}

// The earliest open's time counts: a second handle opened meanwhile does not put the loss off.
void schedule_unplug(Clock::time_point at) {
  BusClock &c = bus_clock();
  MutexLock lock(c.mutex);
  if (c.unplug_at && *c.unplug_at <= at) return;
  c.unplug_at = at;
  start_bus_clock(c);
}

// A camera that left by other means is a new device when it returns: the loss timed from a handle
// of the old one is forgotten.
void forget_scheduled_unplug() {
  BusClock &c = bus_clock();
  MutexLock lock(c.mutex);
  c.unplug_at.reset();
}

// The camera leaves the bus. USB lock held.
void unplug_locked(Usb &u) TARQEN_USB_LOCKED {
  if (!u.plugged) return;
  u.plugged = false;
  g_generation.fetch_add(1);
  // The stream ends because the camera left: "unplug" comes first, and no other thread's line
  // (a request failing with NO_DEVICE) may fall between the two.
  std::vector<std::string> lines = {"unplug"};
  for (libusb_context *ctx : u.contexts) {
    for (libusb_device_handle *h : ctx->handles)
      if (h->stream.stop(true)) lines.push_back(camera_line(h->dev->camera, "stream stop"));
    while (!ctx->pending.empty()) complete_empty(ctx, ctx->pending.front(), LIBUSB_TRANSFER_NO_DEVICE);
    ctx->cv.notify_all();
  }
  for (CameraSlot &c : u.cameras) {
    drop_claim(c, 0);
    drop_claim(c, 1);
  }
  log_lines(lines);
  forget_scheduled_unplug();
  if (const auto after = settings().faults.return_after_s) {
    try {
      schedule_return(Clock::now() +
                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*after)));
    } catch (...) {
      std::fprintf(stderr, "tarqen_vcam: the camera cannot come back by itself (no thread for the bus clock)\n");
    }
  }
}

// A line was just logged with the USB lock held: the camera leaves now if the line was the one
// unplug_after_line waits for.

}  // namespace

void do_replug() {
  Usb &u = usb();
  MutexLock lock(g_usb_mutex);
  if (u.plugged) return;
  u.plugged = true;
  for (libusb_context *ctx : u.contexts) ctx->cv.notify_all();
  log_line("replug");
}

void unplug_if_requested(Usb &u) {
  if (take_unplug_request()) unplug_locked(u);
}

void unplug_after_open(Usb &u) TARQEN_USB_LOCKED {
  const auto after = settings().faults.unplug_after_open_s;
  if (!after || !fault_unplug_left()) return;
  // At 0 the handle just opened is already dead when libusb_open returns, so the program's first
  // request meets the loss whatever the timing.
  if (*after == 0) {
    count_fault_unplug();
    unplug_locked(u);
    return;
  }
  try {
    schedule_unplug(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*after)));
  } catch (...) {
    std::fprintf(stderr, "tarqen_vcam: the camera cannot leave by itself (no thread for the bus clock)\n");
  }
}

void do_unplug() {
  Usb &u = usb();
  MutexLock lock(g_usb_mutex);
  unplug_locked(u);
}

// Puts a submitted transfer in flight (`pending`) in its handle's context. USB lock held.
void enqueue(libusb_context *ctx, TransferPriv *p, libusb_transfer *t) {
  if (p->ctx && p->ctx != ctx) p->ctx->known.erase(p);
  p->ctx = ctx;
  ctx->known.insert(p);
  p->state = TransferPriv::State::pending;
  p->cancelling = false;
  p->submitted = Clock::now();
  p->has_deadline = t->timeout > 0;
  p->deadline = p->submitted + std::chrono::milliseconds(t->timeout);
  t->actual_length = 0;
  ctx->pending.push_back(p);
}

bool holds_events_lock(const libusb_context *ctx) {
  return ctx->events_locked && ctx->events_owner == std::this_thread::get_id();
}

namespace {

// Gives the events lock back when the round that took it ends, however it ends. Runs with the USB
// lock held.
class EventsLockTaken {
 public:
  explicit EventsLockTaken(libusb_context *ctx) TARQEN_USB_LOCKED : ctx_(ctx) {
    ctx_->events_locked = true;
    ctx_->events_owner = std::this_thread::get_id();
  }
  ~EventsLockTaken() TARQEN_USB_LOCKED {
    ctx_->events_locked = false;
    ctx_->events_owner = std::thread::id();
    ctx_->cv.notify_all();
  }
  EventsLockTaken(const EventsLockTaken &) = delete;
  EventsLockTaken &operator=(const EventsLockTaken &) = delete;

 private:
  libusb_context *ctx_;
};

// Takes the event source of each handle whose camera has left the bus out of the list, as libusb
// on Linux does in the round of events that sees a device's descriptor report the departure. True
// when there was one: that round calls back every transfer still in flight on the handle.
bool remove_departed_sources(libusb_context *ctx) TARQEN_USB_LOCKED {
  bool departed = false;
  for (libusb_device_handle *h : ctx->handles) {
    if (h->event_source && gone(h->dev)) {
      h->event_source = false;
      departed = true;
    }
  }
  return departed;
}

// One round of events: the camera's due work, then the callbacks of completed transfers (a batch
// at most, or all of them in the round that handles a camera's departure). Waits up to `timeout` for something to
// happen; returns early when `*completed` is set or libusb_close or libusb_exit wakes the loop. Unless the caller holds
// the events lock, the round takes it first, waiting while another thread handles events.
int handle_events(libusb_context *ctx, int *completed, Clock::duration timeout) {
  return guarded([&] {
    MutexLock lock(g_usb_mutex);
    ctx = resolve(ctx);
    if (!ctx) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    const std::uint64_t seq = ctx->wake_seq;
    const Clock::time_point give_up = Clock::now() + timeout;
    auto is_completed = [completed] { return completed && __atomic_load_n(completed, __ATOMIC_RELAXED); };
    std::optional<EventsLockTaken> taken;
    if (!holds_events_lock(ctx)) {
      while (ctx->events_locked) {
        if (is_completed() || ctx->wake_seq != seq || Clock::now() >= give_up) return 0;
        ctx->cv.wait_until(lock, give_up);
      }
      taken.emplace(ctx);
    }
    bool dispatched = false;
    for (;;) {
      // libuvc sets *completed without a lock, then calls libusb_close, which takes ours and
      // bumps wake_seq: reading it here, under the lock, cannot miss that store.
      if (is_completed()) break;
      const Clock::time_point now = Clock::now();
      bool unplug_due = false;
      const Clock::time_point next = run_due_work(ctx, now, unplug_due);
      if (unplug_due) {
        lock.unlock();
        count_fault_unplug();
        do_unplug();
        lock.lock();
        continue;
      }
      // As libusb does for a device gone, every transfer of the handle completes in this round,
      // those its callbacks submit again included, so that once the source is off the list no
      // completion of the handle is still to come.
      const bool departed = remove_departed_sources(ctx);
      if (!ctx->ready.empty() || departed) {
        for (int n = 0; (departed || n < kDispatchBatch) && !ctx->ready.empty(); ++n) {
          TransferPriv *p = ctx->ready.front();
          ctx->ready.pop_front();
          p->state = TransferPriv::State::idle;
          p->cancelling = false;
          libusb_transfer *t = xfer(p);
          libusb_transfer_cb_fn cb = t->callback;
          ctx->dispatching = t->dev_handle;
          lock.unlock();
          // From here on the transfer is libuvc's again: it may resubmit or free it, or close the
          // handle.
          if (cb) cb(t);
          lock.lock();
          ctx->dispatching = nullptr;
          ctx->cv.notify_all();
        }
        dispatched = true;
        break;
      }
      if (ctx->wake_seq != seq || now >= give_up) break;
      ctx->cv.wait_until(lock, std::min(next, give_up));
    }
    taken.reset();
    lock.unlock();
    // libusb_wait_for_event returns once another thread has handled events.
    if (dispatched) {
      std::lock_guard<std::mutex> waiters(ctx->waiters_mutex);
      ctx->event_done.notify_all();
    }
    return 0;
  });
}

// resolve() for the event waiters' functions, which run without the USB state lock.
libusb_context *resolve_unlocked(libusb_context *ctx) TARQEN_EXCLUDES(g_usb_mutex) {
  if (ctx) return ctx;
  MutexLock lock(g_usb_mutex);
  return usb().default_ctx;
}

Clock::duration duration_of(const timeval *tv) {
  if (!tv) return kWaitCap;
  return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

}  // namespace

}  // namespace tarqen_vcam::detail

using namespace tarqen_vcam::detail;

extern "C" {

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
  // Like libusb, return after a while even when nothing happened, so that a caller whose loop
  // condition changed without a wake-up gets to look at it again.
  return handle_events(ctx, completed, kWaitCap);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) { return handle_events(ctx, nullptr, kWaitCap); }

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, timeval *tv, int *completed) {
  return handle_events(ctx, completed, duration_of(tv));
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, timeval *tv) {
  return handle_events(ctx, nullptr, duration_of(tv));
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context *ctx, timeval *tv) {
  return handle_events(ctx, nullptr, duration_of(tv));
}

// libusb's protocol for several threads handling events: one holds the events lock and handles
// them, the others wait for it to have done so.
void LIBUSB_CALL libusb_lock_events(libusb_context *ctx) {
  guarded([&] {
    MutexLock lock(g_usb_mutex);
    ctx = resolve(ctx);
    if (!ctx) return 0;
    while (ctx->events_locked) ctx->cv.wait(lock);
    ctx->events_locked = true;
    ctx->events_owner = std::this_thread::get_id();
    return 0;
  });
}

int LIBUSB_CALL libusb_try_lock_events(libusb_context *ctx) {
  return guarded(
      [&] {
        MutexLock lock(g_usb_mutex);
        ctx = resolve(ctx);
        if (!ctx || ctx->events_locked) return 1;
        ctx->events_locked = true;
        ctx->events_owner = std::this_thread::get_id();
        return 0;
      },
      1);
}

void LIBUSB_CALL libusb_unlock_events(libusb_context *ctx) {
  guarded([&] {
    {
      MutexLock lock(g_usb_mutex);
      ctx = resolve(ctx);
      if (!ctx) return 0;
      ctx->events_locked = false;
      ctx->events_owner = std::thread::id();
      ctx->cv.notify_all();
    }
    // A waiter may now take over event handling, as libusb tells its waiters.
    std::lock_guard<std::mutex> waiters(ctx->waiters_mutex);
    ctx->event_done.notify_all();
    return 0;
  });
}

int LIBUSB_CALL libusb_event_handling_ok(libusb_context *) { return 1; }

int LIBUSB_CALL libusb_event_handler_active(libusb_context *ctx) {
  return guarded(
      [&] {
        MutexLock lock(g_usb_mutex);
        ctx = resolve(ctx);
        return ctx && ctx->events_locked ? 1 : 0;
      },
      0);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
  guarded([&] {
    MutexLock lock(g_usb_mutex);
    ctx = resolve(ctx);
    if (!ctx) return 0;
    ++ctx->wake_seq;
    ctx->cv.notify_all();
    return 0;
  });
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context *ctx) {
  if ((ctx = resolve_unlocked(ctx))) ctx->waiters_mutex.lock();
}

void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context *ctx) {
  if ((ctx = resolve_unlocked(ctx))) ctx->waiters_mutex.unlock();
}

// Called with the event waiters lock held (libusb_lock_event_waiters). 0 once another thread has
// handled events, 1 on timeout.
int LIBUSB_CALL libusb_wait_for_event(libusb_context *ctx, timeval *tv) {
  return guarded(
      [&] {
        if (!(ctx = resolve_unlocked(ctx))) return 1;
        std::unique_lock<std::mutex> waiters(ctx->waiters_mutex, std::adopt_lock);
        const bool woken = tv ? ctx->event_done.wait_for(waiters, duration_of(tv)) == std::cv_status::no_timeout
                              : (ctx->event_done.wait(waiters), true);
        waiters.release();  // the caller keeps the lock
        return woken ? 0 : 1;
      },
      1);
}

// No file descriptors to poll: a program that polls libusb's is told to call back in at the
// latest after the event loop's wait cap while transfers are in flight, and at once when some
// have completed.
int LIBUSB_CALL libusb_get_next_timeout(libusb_context *ctx, timeval *tv) {
  return guarded([&] {
    MutexLock lock(g_usb_mutex);
    ctx = resolve(ctx);
    if (!ctx || !tv) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (ctx->pending.empty() && ctx->ready.empty()) return 0;
    const auto wait = ctx->ready.empty() ? std::chrono::microseconds(kWaitCap) : std::chrono::microseconds(0);
    tv->tv_sec = static_cast<time_t>(wait.count() / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return 1;
  });
}

// Events come through the event loop, never through descriptors: a polling program is told when to
// call in by libusb_get_next_timeout. The list holds each open handle's event source, as libusb's
// holds each open device's descriptor until the round of events that sees the device gone removes
// it; none ever becomes ready. One block, which libusb_free_pollfds frees as libusb's.
const libusb_pollfd **LIBUSB_CALL libusb_get_pollfds(libusb_context *ctx) {
  std::vector<int> fds;
  try {
    MutexLock lock(g_usb_mutex);
    if ((ctx = resolve(ctx)))
      for (const libusb_device_handle *h : ctx->handles)
        if (h->event_source) fds.push_back(h->event_fd);
  } catch (...) {
    return nullptr;
  }
  const std::size_t pointers = (fds.size() + 1) * sizeof(libusb_pollfd *);
  void *block = std::calloc(1, pointers + fds.size() * sizeof(libusb_pollfd));
  if (!block) return nullptr;
  auto **list = static_cast<const libusb_pollfd **>(block);
  auto *entries = reinterpret_cast<libusb_pollfd *>(static_cast<char *>(block) + pointers);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    entries[i] = {fds[i], POLLIN};
    list[i] = &entries[i];
  }
  return list;
}
void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd **pollfds) { std::free(pollfds); }

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  void *mem = std::calloc(1, kPrivSize + sizeof(libusb_transfer) +
                                 static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor));
  if (!mem) return nullptr;
  auto *p = new (mem) TransferPriv;
  p->iso_packets = iso_packets;
  g_live_transfers.fetch_add(1);
  return xfer(p);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *t) {
  return guarded([&] {
    if (!t || !t->dev_handle) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) return submit_control(t);
    TransferPriv *p = priv(t);
    MutexLock lock(g_usb_mutex);
    if (p->state != TransferPriv::State::idle) return static_cast<int>(LIBUSB_ERROR_BUSY);
    libusb_device_handle *h = t->dev_handle;
    const bool status_ep = t->endpoint == kStatusEndpoint && t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    const bool stream_ep = t->endpoint == kStreamEndpoint &&
                           (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || t->type == LIBUSB_TRANSFER_TYPE_BULK);
    if (!status_ep && !stream_ep) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    // libusb lets a program reuse a transfer on another context's handle. It leaves the first
    // context then (enqueue), or that context's exit would mark it idle while it is in flight here.
    libusb_context *ctx = h->dev->ctx;
    enqueue(ctx, p, t);
    // A camera gone from the bus fails the transfer through its completion: libuvc 0.0.6 cannot
    // recover from a failed submission of a stream transfer.
    if (gone(h->dev)) complete_empty(ctx, p, LIBUSB_TRANSFER_NO_DEVICE);
    ctx->cv.notify_all();
    return 0;
  });
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *t) {
  return guarded(
      [&] {
        TransferPriv *p = priv(t);
        MutexLock lock(g_usb_mutex);
        libusb_context *ctx = p->ctx;
        if (!ctx || p->state == TransferPriv::State::idle || p->cancelling)
          return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
        // As Linux: the kernel refuses to discard a request of a device that is gone, and libusb says
        // so, marking the transfer cancelled; its NO_DEVICE completion is still delivered. libuvc 0.0.6
        // frees such a transfer at once, which takes it out of the queue.
        if (t->dev_handle && gone(t->dev_handle->dev)) {
          p->cancelling = true;
          return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
        }
        if (p->state == TransferPriv::State::pending) complete_empty(ctx, p, LIBUSB_TRANSFER_CANCELLED);
        p->cancelling = true;
        ctx->cv.notify_all();
        return 0;
      },
      LIBUSB_ERROR_NOT_FOUND);  // any other error makes libuvc free the transfer at once
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *t) {
  if (!t) return;
  TransferPriv *p = priv(t);
  guarded([&] {
    MutexLock lock(g_usb_mutex);
    if (libusb_context *ctx = p->ctx) {
      remove_pending(ctx, p);
      auto it = std::find(ctx->ready.begin(), ctx->ready.end(), p);
      if (it != ctx->ready.end()) ctx->ready.erase(it);
      ctx->known.erase(p);
    }
    return 0;
  });
  if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(t->buffer);
  p->~TransferPriv();
  std::free(p);
  g_live_transfers.fetch_sub(1);
}

void LIBUSB_CALL libusb_transfer_set_stream_id(libusb_transfer *t, uint32_t stream_id) {
  priv(t)->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(libusb_transfer *t) { return priv(t)->stream_id; }

}  // extern "C"
