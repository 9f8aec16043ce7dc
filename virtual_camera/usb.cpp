// The libusb side: contexts, devices, handles, transfers and the event loop that completes them.
// What the camera puts into its stream transfers is stream.cpp's; when they complete is decided here.
//
// libuvc runs every transfer callback on its handler thread inside libusb_handle_events_completed,
// calls libusb_control_transfer from any thread, cancels with its own callback mutex held and frees
// transfers from inside their callbacks. So: one lock for all USB state, never held across a
// callback; cancellation completes later, through the event loop; every submitted transfer
// completes exactly once; libusb_close wakes the loop and drops the handle's transfers silently.
// As in libusb, one thread at a time handles a context's events (the events lock), so callbacks
// never overlap, and a callback may close its own handle.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "vcam_internal.h"

#pragma GCC visibility push(default)
#include "tarqen_vcam.h"
#pragma GCC visibility pop

using tarqen_vcam::detail::Bytes;
using tarqen_vcam::detail::Clock;

namespace {

struct TransferPriv {
  enum class State { idle, pending, ready };
  State state = State::idle;  // guarded by the USB lock, like everything below
  bool cancelling = false;
  bool has_deadline = false;
  Clock::time_point submitted;
  Clock::time_point deadline;
  // The context the transfer was last submitted in, whose `known` set holds it; null once that
  // context has exited. Cancel and free find the transfer's queues through it.
  libusb_context* ctx = nullptr;
  int iso_packets = 0;
  std::uint32_t stream_id = 0;  // libusb_transfer_set_stream_id: kept, never used (no USB 3 streams)
};

constexpr std::size_t kPrivSize =
    (sizeof(TransferPriv) + alignof(libusb_transfer) - 1) / alignof(libusb_transfer) * alignof(libusb_transfer);

TransferPriv* priv(libusb_transfer* t) {
  return reinterpret_cast<TransferPriv*>(reinterpret_cast<char*>(t) - kPrivSize);
}
libusb_transfer* xfer(TransferPriv* p) {
  return reinterpret_cast<libusb_transfer*>(reinterpret_cast<char*>(p) + kPrivSize);
}

}  // namespace

struct libusb_device {
  libusb_context* ctx;
  int refs = 1;  // the context's own reference plus libuvc's
  std::uint32_t generation;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint8_t address;
  int camera = 0;      // which camera on the bus (TARQEN_VCAM_CAMERAS), 0 for the camera alone
  std::string serial;  // its serial number
};

struct libusb_device_handle {
  libusb_device* dev;  // lives until its context exits, as the handle does at the latest
  std::uint32_t claimed = 0;  // bit n: interface n
  bool auto_detach = false;          // libusb_set_auto_detach_kernel_driver
  std::uint32_t auto_detached = 0;   // bit n: the claim detached interface n's driver
  tarqen_vcam::detail::CameraStream stream;  // what the camera sends on this handle
};

struct libusb_context {
  std::condition_variable cv;  // waits on the USB lock; steady clock, so CLOCK_MONOTONIC
  std::vector<TransferPriv*> pending;  // submitted, in submission order
  std::deque<TransferPriv*> ready;     // completed, waiting for their callback
  std::unordered_set<TransferPriv*> known;  // submitted here at least once and not freed
  std::vector<libusb_device*> devices;
  std::vector<libusb_device_handle*> handles;
  std::uint64_t wake_seq = 0;  // bumped by close and exit: the event loop returns
  bool events_locked = false;  // libusb_lock_events, or a thread handling events
  std::thread::id events_owner;  // the thread holding the events lock
  // The handle whose transfer's callback the events lock holder runs right now, or null.
  libusb_device_handle* dispatching = nullptr;
  // libusb_lock_event_waiters and libusb_wait_for_event: their own lock, as in libusb, taken only
  // without the USB state lock held.
  std::mutex waiters_mutex;
  std::condition_variable_any event_done;  // waits on waiters_mutex
};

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

// What one camera on the bus holds, whichever context or handle reaches it.
struct CameraSlot {
  libusb_device_handle* claims[2] = {nullptr, nullptr};  // which handle holds each interface
  std::uint8_t alt_setting[2] = {0, 0};                  // each interface's, as the device has it
  // Which interfaces a kernel driver is bound to. Set when the camera appears on the bus (each
  // generation) from TARQEN_VCAM_KERNEL_DRIVER, and again when that knob changes.
  bool driver_bound[2] = {false, false};
  bool drivers_set = false;
  std::uint32_t drivers_generation = 0;
  bool drivers_knob = false;
  // With TARQEN_VCAM_CAMERAS, the advisory lock (flock) on each claimed interface's lock file, which
  // makes a claim exclusive across processes as the kernel makes it; -1 while this process holds
  // none. The kernel drops the lock when the process dies.
  int lock_fd[2] = {-1, -1};
};

struct Usb {
  std::mutex mutex;  // the USB state lock: guards every context, device, handle and transfer state
  std::vector<libusb_context*> contexts;
  libusb_context* default_ctx = nullptr;
  int default_refs = 0;
  bool plugged = true;
  CameraSlot cameras[kMaxCameras];
};

Usb& usb() {
  static Usb* u = new Usb;  // never destroyed: libuvc may still call in while the process exits
  return *u;
}

// Bumped when the camera leaves the bus; devices from before, and their handles, stay dead even
// after a replug. Atomic because requests check it without the USB state lock.
std::atomic<std::uint32_t> g_generation{0};
std::atomic<int> g_live_transfers{0};
// The process that last started libusb. A forked child inherits the USB state but holds the camera
// through its parent's descriptors only: its exit leaves the camera to the parent.
std::atomic<pid_t> g_usb_process{0};

bool gone(const libusb_device* dev) { return dev->generation != g_generation.load(); }

libusb_context* resolve(libusb_context* ctx) { return ctx ? ctx : usb().default_ctx; }

bool valid_interface(int n) { return n == kControlInterface || n == kStreamingInterface; }

CameraSlot& slot(Usb& u, const libusb_device* dev) { return u.cameras[dev->camera]; }

// The kernel drivers' binding, brought up to date with the bus and the knob. USB lock held.
bool* bound_drivers(CameraSlot& c, const Settings& s) {
  const std::uint32_t generation = g_generation.load();
  if (!c.drivers_set || c.drivers_generation != generation || c.drivers_knob != s.kernel_driver) {
    c.drivers_set = true;
    c.drivers_generation = generation;
    c.drivers_knob = s.kernel_driver;
    c.driver_bound[0] = c.driver_bound[1] = s.kernel_driver;
  }
  return c.driver_bound;
}

void unplug_if_requested(Usb& u);

void detach_driver(CameraSlot& c, const libusb_device* dev, int n) {
  c.driver_bound[n] = false;
  log_camera_line(dev->camera, "detach " + std::to_string(n));
  unplug_if_requested(usb());
}

void attach_driver(CameraSlot& c, const libusb_device* dev, int n) {
  c.driver_bound[n] = true;
  log_camera_line(dev->camera, "attach " + std::to_string(n));
  unplug_if_requested(usb());
}

// ---- Claims across processes ----
//
// Each process has a copy of the camera model of its own, but a claimed interface must be busy for
// every other process, as the kernel keeps it: an advisory lock on one file per camera and
// interface in the lock directory, taken with the first claim of this process and dropped with its
// last release (or by the kernel when the process ends). Only with TARQEN_VCAM_CAMERAS: the camera
// alone stays private to each process, as it always was.

// The lock directory, made for this user alone. A directory that exists must be this user's and
// writable by nobody else, or another user could take or hold the locks.
bool lock_dir_ready(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022) != 0) {
    std::fprintf(stderr, "tarqen_vcam: %s: not a directory of this user's alone; claims fail\n", dir.c_str());
    return false;
  }
  return true;
}

std::string lock_path(const Settings& s, int camera, int n) {
  return s.lock_dir + "/camera-" + camera_port_path(s, camera) + "-interface-" + std::to_string(n) + ".lock";
}

// Takes the lock of interface n of `camera`: 0, LIBUSB_ERROR_BUSY while another process holds it,
// LIBUSB_ERROR_IO when the lock file cannot be made. With `keep` false it is given back at once
// (a question whether another process holds it). USB lock held.
int take_lock(CameraSlot& c, const Settings& s, int camera, int n, bool keep) {
  if (s.cameras.empty() || c.lock_fd[n] >= 0) return 0;
  if (!lock_dir_ready(s.lock_dir)) return LIBUSB_ERROR_IO;
  const std::string path = lock_path(s, camera, n);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "tarqen_vcam: %s: %s\n", path.c_str(), std::strerror(errno));
    return LIBUSB_ERROR_IO;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return LIBUSB_ERROR_BUSY;
  }
  if (keep) {
    c.lock_fd[n] = fd;
  } else {
    close(fd);
  }
  return 0;
}

// Another process holds interface n of the device: Linux has it bound to that program's usbfs
// claim, which no other program can detach, attach or claim.
bool held_elsewhere(CameraSlot& c, const Settings& s, const libusb_device* dev, int n) {
  return take_lock(c, s, dev->camera, n, false) == LIBUSB_ERROR_BUSY;
}

// This process's last claim of interface n ended.
void drop_claim(CameraSlot& c, int n) {
  c.claims[n] = nullptr;
  c.alt_setting[n] = 0;
  if (c.lock_fd[n] >= 0) close(c.lock_fd[n]);
  c.lock_fd[n] = -1;
}

template <typename F>
int guarded(F f, int on_exception = LIBUSB_ERROR_NO_MEM);

// The body `f(camera, bound, settings)` of a function on interface `n`, under the USB lock, after
// the checks each of them makes first: the camera still on the bus, an interface it has.
template <typename F>
int on_interface(libusb_device_handle* h, int n, F f) {
  return guarded([&] {
    const Settings s = settings();
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (!valid_interface(n)) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    CameraSlot& c = slot(u, h->dev);
    return static_cast<int>(f(c, bound_drivers(c, s), s));
  });
}

void remove_pending(libusb_context* ctx, TransferPriv* p) {
  auto it = std::find(ctx->pending.begin(), ctx->pending.end(), p);
  if (it != ctx->pending.end()) ctx->pending.erase(it);
}

// Moves a pending transfer to the ready queue with `status` and no data.
void complete_empty(libusb_context* ctx, TransferPriv* p, libusb_transfer_status status) {
  remove_pending(ctx, p);
  libusb_transfer* t = xfer(p);
  t->status = status;
  t->actual_length = 0;
  for (int k = 0; k < t->num_iso_packets; ++k) {
    t->iso_packet_desc[k].actual_length = 0;
    t->iso_packet_desc[k].status = status;
  }
  p->state = TransferPriv::State::ready;
  ctx->ready.push_back(p);
}

TransferPriv* first_stream_transfer(libusb_context* ctx, libusb_device_handle* h) {
  for (TransferPriv* p : ctx->pending) {
    libusb_transfer* t = xfer(p);
    if (t->dev_handle == h && t->endpoint == kStreamEndpoint) return p;
  }
  return nullptr;
}

// Feeds the handle's pending stream transfers, oldest first, while the camera has bytes to send;
// then completes empty the ones held too long (below).
void produce(libusb_context* ctx, libusb_device_handle* h, Clock::time_point now, const Settings& set,
             Clock::time_point& next) {
  for (;;) {
    TransferPriv* p = first_stream_transfer(ctx, h);
    if (!p || !h->stream.has_data(now, set, next)) break;
    remove_pending(ctx, p);
    libusb_transfer* t = xfer(p);
    t->actual_length = h->stream.fill(*t, p->iso_packets);
    t->status = LIBUSB_TRANSFER_COMPLETED;
    p->state = TransferPriv::State::ready;
    ctx->ready.push_back(p);
  }
  for (std::size_t i = 0; i < ctx->pending.size();) {
    TransferPriv* p = ctx->pending[i];
    libusb_transfer* t = xfer(p);
    if (t->dev_handle != h || t->endpoint != kStreamEndpoint || !p->has_deadline) {
      ++i;
      continue;
    }
    const auto keep_alive = p->submitted + std::chrono::duration_cast<Clock::duration>(
                                               (p->deadline - p->submitted) * kKeepAliveFraction);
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
Clock::time_point run_due_work(libusb_context* ctx, Clock::time_point now, bool& unplug_due) {
  Clock::time_point next = now + kWaitCap;
  const Settings set = settings();
  for (libusb_device_handle* h : ctx->handles) {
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
    TransferPriv* p = ctx->pending[i];
    if (p->has_deadline && now >= p->deadline) {
      complete_empty(ctx, p, LIBUSB_TRANSFER_TIMED_OUT);
    } else {
      if (p->has_deadline) next = std::min(next, p->deadline);
      ++i;
    }
  }
  return next;
}

void drop_transfers_of(libusb_context* ctx, libusb_device_handle* h) {
  auto of_handle = [h](TransferPriv* p) { return xfer(p)->dev_handle == h; };
  for (TransferPriv* p : ctx->pending)
    if (of_handle(p)) {
      p->state = TransferPriv::State::idle;
      xfer(p)->dev_handle = nullptr;
    }
  for (TransferPriv* p : ctx->ready)
    if (of_handle(p)) {
      p->state = TransferPriv::State::idle;
      p->cancelling = false;
      xfer(p)->dev_handle = nullptr;
    }
  auto idle = [](TransferPriv* p) { return p->state == TransferPriv::State::idle; };
  ctx->pending.erase(std::remove_if(ctx->pending.begin(), ctx->pending.end(), idle), ctx->pending.end());
  ctx->ready.erase(std::remove_if(ctx->ready.begin(), ctx->ready.end(), idle), ctx->ready.end());
}

// Drops the handle's claims. With `reattach` (libusb_close) a driver its claims detached
// automatically is bound again, as libusb does; libusb_exit leaves them as the program left them.
void release_claims_of(libusb_device_handle* h, bool reattach) {
  CameraSlot& c = slot(usb(), h->dev);
  for (int n = 0; n < 2; ++n) {
    if (c.claims[n] != h) continue;
    drop_claim(c, n);
    if (reattach && (h->auto_detached & (1u << n)) && !gone(h->dev)) attach_driver(c, h->dev, n);
  }
  h->claimed = 0;
  h->auto_detached = 0;
}

// No exception crosses into libuvc's C: every exported function that can throw runs its body
// through this. Expected are std::bad_alloc and std::system_error from a mutex.
template <typename F>
int guarded(F f, int on_exception) {
  try {
    return f();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace

void wake_all() {
  Usb& u = usb();
  std::lock_guard<std::mutex> lock(u.mutex);
  for (libusb_context* ctx : u.contexts) ctx->cv.notify_all();
}

namespace {

// The bus's own clock: brings the camera back when the return=S fault says. On a thread of its own,
// started at the first such return and kept for the process's life: while the camera is away no
// event loop need be running that could do it.
struct BusClock {
  std::mutex mutex;  // guards everything below; a leaf under the USB state lock
  std::condition_variable cv;
  std::optional<Clock::time_point> return_at;
  bool started = false;
};

BusClock& bus_clock() {
  static auto* c = new BusClock;  // never destroyed: the clock's thread outlives static destruction
  return *c;
}

void do_replug();

void run_bus_clock() {
  BusClock& c = bus_clock();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    if (!c.return_at) {
      c.cv.wait(lock);
    } else if (Clock::now() < *c.return_at) {
      c.cv.wait_until(lock, *c.return_at);
    } else {
      c.return_at.reset();
      lock.unlock();
      do_replug();
      lock.lock();
    }
  }
}

void schedule_return(Clock::time_point at) {
  BusClock& c = bus_clock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.return_at = at;
  if (!c.started) {
    std::thread(run_bus_clock).detach();
    c.started = true;
  }
  c.cv.notify_all();
}

void do_replug() {
  Usb& u = usb();
  std::lock_guard<std::mutex> lock(u.mutex);
  if (u.plugged) return;
  u.plugged = true;
  for (libusb_context* ctx : u.contexts) ctx->cv.notify_all();
  log_line("replug");
}

// The camera leaves the bus. USB lock held.
void unplug_locked(Usb& u) {
  if (!u.plugged) return;
  u.plugged = false;
  g_generation.fetch_add(1);
  // The stream ends because the camera left: "unplug" comes first, and no other thread's line
  // (a request failing with NO_DEVICE) may fall between the two.
  std::vector<std::string> lines = {"unplug"};
  for (libusb_context* ctx : u.contexts) {
    for (libusb_device_handle* h : ctx->handles)
      if (h->stream.stop(true)) lines.push_back(camera_line(h->dev->camera, "stream stop"));
    while (!ctx->pending.empty()) complete_empty(ctx, ctx->pending.front(), LIBUSB_TRANSFER_NO_DEVICE);
    ctx->cv.notify_all();
  }
  for (CameraSlot& c : u.cameras) {
    drop_claim(c, 0);
    drop_claim(c, 1);
  }
  log_lines(lines);
  if (const auto after = settings().faults.return_after_s) {
    try {
      schedule_return(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*after)));
    } catch (...) {
      std::fprintf(stderr, "tarqen_vcam: the camera cannot come back by itself (no thread for the bus clock)\n");
    }
  }
}

// A line was just logged with the USB lock held: the camera leaves now if the line was the one
// unplug_after_line waits for.
void unplug_if_requested(Usb& u) {
  if (take_unplug_request()) unplug_locked(u);
}

}  // namespace

void do_unplug() {
  Usb& u = usb();
  std::lock_guard<std::mutex> lock(u.mutex);
  unplug_locked(u);
}

const char* error_name(int error) {
  switch (error) {
    case LIBUSB_ERROR_IO: return "IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "NOT_SUPPORTED";
    default: return "OTHER";
  }
}

int control(const ControlRequest& r, libusb_device_handle* h, unsigned char* data) {
  const bool in = r.request_type & LIBUSB_ENDPOINT_IN;
  Bytes answer;
  int result;
  if (gone(h->dev)) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if ((r.request_type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) {
    DeviceView view{h->dev->vendor, h->dev->product, h->dev->serial, {}};
    {
      Usb& u = usb();
      std::lock_guard<std::mutex> lock(u.mutex);
      const CameraSlot& c = slot(u, h->dev);
      std::copy(std::begin(c.alt_setting), std::end(c.alt_setting), view.alt_setting);
    }
    result = device_request(r, view, answer);
  } else {
    result = camera_control(h->dev->camera, r, in ? nullptr : data, answer);
  }
  if (result >= 0 && in) {
    result = static_cast<int>(std::min<std::size_t>(answer.size(), r.length));
    std::memcpy(data, answer.data(), static_cast<std::size_t>(result));
  }
  std::string shown = in ? (result > 0 ? hex(data, static_cast<std::size_t>(result)) : "-")
                         : (r.length > 0 && data ? hex(data, r.length) : "-");
  char head[48];
  std::snprintf(head, sizeof head, "ctrl %02x %02x %04x %04x %u ", r.request_type, r.request, r.value, r.index,
                r.length);
  log_camera_line(h->dev->camera, head + shown + " " + (result >= 0 ? std::to_string(result) : error_name(result)));
  if (take_unplug_request()) do_unplug();
  return result;
}

libusb_context* context_of(libusb_device_handle* h) { return h->dev->ctx; }

int camera_of(const libusb_device* dev) { return dev->camera; }

}  // namespace tarqen_vcam::detail

using namespace tarqen_vcam::detail;

namespace {

// Puts a submitted transfer in flight (`pending`) in its handle's context. USB lock held.
void enqueue(libusb_context* ctx, TransferPriv* p, libusb_transfer* t) {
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

// A control transfer (setup packet, then data, in the buffer) is answered at submission, as
// libusb_control_transfer answers, and completes through the event loop.
int submit_control(libusb_transfer* t) {
  TransferPriv* p = priv(t);
  constexpr int kSetup = LIBUSB_CONTROL_SETUP_SIZE;
  if (t->length < kSetup || !t->buffer) return LIBUSB_ERROR_INVALID_PARAM;
  {
    std::lock_guard<std::mutex> lock(usb().mutex);
    if (p->state != TransferPriv::State::idle) return LIBUSB_ERROR_BUSY;
  }
  const libusb_control_setup* setup = libusb_control_transfer_get_setup(t);
  const ControlRequest r{setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                         libusb_le16_to_cpu(setup->wIndex), libusb_le16_to_cpu(setup->wLength)};
  if (r.length > t->length - kSetup) return LIBUSB_ERROR_INVALID_PARAM;
  const int result = control(r, t->dev_handle, libusb_control_transfer_get_data(t));
  Usb& u = usb();
  std::lock_guard<std::mutex> lock(u.mutex);
  if (p->state != TransferPriv::State::idle) return LIBUSB_ERROR_BUSY;
  libusb_context* ctx = t->dev_handle->dev->ctx;
  enqueue(ctx, p, t);
  remove_pending(ctx, p);
  t->status = result >= 0                         ? LIBUSB_TRANSFER_COMPLETED
              : result == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
              : result == LIBUSB_ERROR_PIPE      ? LIBUSB_TRANSFER_STALL
                                                 : LIBUSB_TRANSFER_ERROR;
  t->actual_length = result >= 0 ? result : 0;
  p->state = TransferPriv::State::ready;
  ctx->ready.push_back(p);
  ctx->cv.notify_all();
  return 0;
}

}  // namespace

// ---- the libusb functions ----

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** out) {
  return guarded([&] {
    g_usb_process.store(getpid());
    load_environment();
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!out && u.default_ctx) {
      ++u.default_refs;
      return 0;
    }
    auto* ctx = new libusb_context;
    u.contexts.push_back(ctx);
    if (out) {
      *out = ctx;
    } else {
      u.default_ctx = ctx;
      u.default_refs = 1;
    }
    return 0;
  });
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!ctx) {
      if (!u.default_ctx || --u.default_refs > 0) return 0;
      ctx = u.default_ctx;
      u.default_ctx = nullptr;
    }
    auto it = std::find(u.contexts.begin(), u.contexts.end(), ctx);
    if (it == u.contexts.end()) return 0;
    u.contexts.erase(it);

    int refs = 0;
    for (libusb_device* d : ctx->devices) refs += d->refs - 1;
    const std::size_t in_flight = ctx->pending.size() + ctx->ready.size();
    if (!ctx->handles.empty())
      std::fprintf(stderr, "tarqen_vcam: libusb_exit: %zu device handle(s) still open\n", ctx->handles.size());
    if (!ctx->known.empty())
      std::fprintf(stderr, "tarqen_vcam: libusb_exit: %zu transfer(s) not freed, %zu of them in flight\n",
                   ctx->known.size(), in_flight);
    if (refs > 0) std::fprintf(stderr, "tarqen_vcam: libusb_exit: %d device reference(s) not released\n", refs);

    for (TransferPriv* p : ctx->known) {
      p->state = TransferPriv::State::idle;
      p->ctx = nullptr;
    }
    for (libusb_device_handle* h : ctx->handles) {
      h->stream.stop();
      release_claims_of(h, false);
      delete h;
    }
    for (libusb_device* d : ctx->devices) delete d;
    delete ctx;
    return 0;
  });
}

namespace {

bool holds_events_lock(const libusb_context* ctx) {
  return ctx->events_locked && ctx->events_owner == std::this_thread::get_id();
}

// Gives the events lock back when the round that took it ends, however it ends. Runs with the USB
// lock held.
class EventsLockTaken {
 public:
  explicit EventsLockTaken(libusb_context* ctx) : ctx_(ctx) {
    ctx_->events_locked = true;
    ctx_->events_owner = std::this_thread::get_id();
  }
  ~EventsLockTaken() {
    ctx_->events_locked = false;
    ctx_->events_owner = std::thread::id();
    ctx_->cv.notify_all();
  }
  EventsLockTaken(const EventsLockTaken&) = delete;
  EventsLockTaken& operator=(const EventsLockTaken&) = delete;

 private:
  libusb_context* ctx_;
};

// One round of events: the camera's due work, then the callbacks of completed transfers (a batch
// at most). Waits up to `timeout` for something to happen; returns early when `*completed` is set
// or libusb_close or libusb_exit wakes the loop. Unless the caller holds the events lock, the round
// takes it first, waiting while another thread handles events.
int handle_events(libusb_context* ctx, int* completed, Clock::duration timeout) {
  return guarded([&] {
    Usb& u = usb();
    std::unique_lock<std::mutex> lock(u.mutex);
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
      if (!ctx->ready.empty()) {
        for (int n = 0; n < kDispatchBatch && !ctx->ready.empty(); ++n) {
          TransferPriv* p = ctx->ready.front();
          ctx->ready.pop_front();
          p->state = TransferPriv::State::idle;
          p->cancelling = false;
          libusb_transfer* t = xfer(p);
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

Clock::duration duration_of(const timeval* tv) {
  if (!tv) return kWaitCap;
  return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

}  // namespace

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  // Like libusb, return after a while even when nothing happened, so that a caller whose loop
  // condition changed without a wake-up gets to look at it again.
  return handle_events(ctx, completed, kWaitCap);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) { return handle_events(ctx, nullptr, kWaitCap); }

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, timeval* tv, int* completed) {
  return handle_events(ctx, completed, duration_of(tv));
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, timeval* tv) {
  return handle_events(ctx, nullptr, duration_of(tv));
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* ctx, timeval* tv) {
  return handle_events(ctx, nullptr, duration_of(tv));
}

// libusb's protocol for several threads handling events: one holds the events lock and handles
// them, the others wait for it to have done so.
void LIBUSB_CALL libusb_lock_events(libusb_context* ctx) {
  guarded([&] {
    Usb& u = usb();
    std::unique_lock<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    if (!ctx) return 0;
    ctx->cv.wait(lock, [ctx] { return !ctx->events_locked; });
    ctx->events_locked = true;
    ctx->events_owner = std::this_thread::get_id();
    return 0;
  });
}

int LIBUSB_CALL libusb_try_lock_events(libusb_context* ctx) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    if (!ctx || ctx->events_locked) return 1;
    ctx->events_locked = true;
    ctx->events_owner = std::this_thread::get_id();
    return 0;
  }, 1);
}

void LIBUSB_CALL libusb_unlock_events(libusb_context* ctx) {
  guarded([&] {
    Usb& u = usb();
    {
      std::lock_guard<std::mutex> lock(u.mutex);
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

int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }

int LIBUSB_CALL libusb_event_handler_active(libusb_context* ctx) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    return ctx && ctx->events_locked ? 1 : 0;
  }, 0);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
  guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    if (!ctx) return 0;
    ++ctx->wake_seq;
    ctx->cv.notify_all();
    return 0;
  });
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context* ctx) {
  if ((ctx = resolve(ctx))) ctx->waiters_mutex.lock();
}

void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context* ctx) {
  if ((ctx = resolve(ctx))) ctx->waiters_mutex.unlock();
}

// Called with the event waiters lock held (libusb_lock_event_waiters). 0 once another thread has
// handled events, 1 on timeout.
int LIBUSB_CALL libusb_wait_for_event(libusb_context* ctx, timeval* tv) {
  return guarded([&] {
    if (!(ctx = resolve(ctx))) return 1;
    std::unique_lock<std::mutex> waiters(ctx->waiters_mutex, std::adopt_lock);
    const bool woken = tv ? ctx->event_done.wait_for(waiters, duration_of(tv)) == std::cv_status::no_timeout
                          : (ctx->event_done.wait(waiters), true);
    waiters.release();  // the caller keeps the lock
    return woken ? 0 : 1;
  }, 1);
}

// No file descriptors to poll: a program that polls libusb's is told to call back in at the
// latest after the event loop's wait cap while transfers are in flight, and at once when some
// have completed.
int LIBUSB_CALL libusb_get_next_timeout(libusb_context* ctx, timeval* tv) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    if (!ctx || !tv) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (ctx->pending.empty() && ctx->ready.empty()) return 0;
    const auto wait = ctx->ready.empty() ? std::chrono::microseconds(kWaitCap) : std::chrono::microseconds(0);
    tv->tv_sec = static_cast<time_t>(wait.count() / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return 1;
  });
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  try {
    const Settings s = settings();
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ctx = resolve(ctx);
    if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> found;
    if (s.present && !s.env_error && u.plugged) {
      const std::uint32_t generation = g_generation.load();
      const int count = camera_count(s);
      for (int camera = 0; camera < count; ++camera) {
        const std::string serial = camera_serial(s, camera);
        libusb_device* dev = nullptr;
        for (libusb_device* d : ctx->devices)
          if (d->generation == generation && d->vendor == s.vendor_id && d->product == s.product_id &&
              d->camera == camera && d->serial == serial)
            dev = d;
        if (!dev) {
          // A new address at each return to the bus, as a host gives one at each enumeration.
          const auto address = static_cast<std::uint8_t>(2 + (generation * static_cast<std::uint32_t>(count) +
                                                               static_cast<std::uint32_t>(camera)) % 120);
          dev = new libusb_device{ctx, 1, generation, s.vendor_id, s.product_id, address, camera, serial};
          ctx->devices.push_back(dev);
        }
        found.push_back(dev);
      }
    }
    auto** l = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
    if (!l) return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < found.size(); ++i) {
      ++found[i]->refs;
      l[i] = found[i];
    }
    *list = l;
    return static_cast<ssize_t>(found.size());
  } catch (...) {
    return LIBUSB_ERROR_NO_MEM;
  }
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  guarded([&] {
    if (!dev) return 0;
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (dev->refs <= 1) {
      std::fprintf(stderr, "tarqen_vcam: libusb_unref_device on a device with no reference left\n");
      return 0;
    }
    --dev->refs;
    return 0;
  });
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    ++dev->refs;
    return 0;
  });
  return dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  fill_device_descriptor(desc, dev->vendor, dev->product);
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config) {
  return guarded([&] {
    if (!dev || !config) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (index != 0) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    *config = parse_config(config_bytes());
    return 0;
  });
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) { free_config(config); }

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 1; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return dev->address; }

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  return guarded([&] {
    const Settings s = settings();
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (gone(dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (s.faults.open) return static_cast<int>(LIBUSB_ERROR_ACCESS);
    auto* h = new libusb_device_handle{};
    h->dev = dev;
    dev->ctx->handles.push_back(h);
    *handle = h;
    log_camera_line(dev->camera, "open");
    unplug_if_requested(u);
    return 0;
  });
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  guarded([&] {
    if (!h) return 0;
    Usb& u = usb();
    std::unique_lock<std::mutex> lock(u.mutex);
    libusb_context* ctx = h->dev->ctx;
    // As libusb does, wait for a callback of this handle that another thread runs now: libuvc frees
    // what the callback uses right after close returns. A callback closing its own handle goes on.
    ctx->cv.wait(lock, [ctx, h] { return ctx->dispatching != h || holds_events_lock(ctx); });
    drop_transfers_of(ctx, h);
    h->stream.stop();
    release_claims_of(h, true);
    ctx->handles.erase(std::find(ctx->handles.begin(), ctx->handles.end(), h));
    ++ctx->wake_seq;
    ctx->cv.notify_all();
    log_camera_line(h->dev->camera, "close");
    delete h;
    unplug_if_requested(u);
    return 0;
  });
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                   int length) {
  if (!h || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (gone(h->dev)) return LIBUSB_ERROR_NO_DEVICE;
  // As libusb: string 0 is the language list, which has no ASCII form.
  if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  return guarded([&] {
    // The bytes a GET_DESCRIPTOR of the string answers, converted as libusb converts them:
    // anything outside ASCII becomes '?', at most length - 1 characters, NUL-terminated.
    const std::optional<Bytes> d = string_descriptor_bytes(index, h->dev->serial);
    if (!d) return static_cast<int>(LIBUSB_ERROR_PIPE);
    int n = 0;
    for (std::size_t i = 2; i + 1 < d->size() && n < length - 1; i += 2)
      data[n++] = ((*d)[i] & 0x80) || (*d)[i + 1] ? '?' : (*d)[i];
    data[n] = 0;
    return n;
  });
}

// An interface another process holds is bound to that program's claim, not to a kernel driver:
// libusb reports no driver there and cannot detach it.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int n) {
  return on_interface(h, n, [&](CameraSlot& c, const bool* bound, const Settings& s) {
    return bound[n] && !held_elsewhere(c, s, h->dev, n) ? 1 : 0;
  });
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int n) {
  return on_interface(h, n, [&](CameraSlot& c, const bool* bound, const Settings& s) {
    if (!bound[n] || held_elsewhere(c, s, h->dev, n)) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    detach_driver(c, h->dev, n);
    return 0;
  });
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int n) {
  return on_interface(h, n, [&](CameraSlot& c, const bool* bound, const Settings& s) {
    // A claimed interface belongs to the program (this one or another); with nothing detached (or
    // no driver at all) there is nothing to bind.
    if (c.claims[n] || held_elsewhere(c, s, h->dev, n)) return static_cast<int>(LIBUSB_ERROR_BUSY);
    if (bound[n] || !s.kernel_driver) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    attach_driver(c, h->dev, n);
    return 0;
  });
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    h->auto_detach = enable != 0;
    return 0;
  });
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int n) {
  return on_interface(h, n, [&](CameraSlot& c, const bool* bound, const Settings& s) {
    if (h->claimed & (1u << n)) return 0;
    // Another handle holding the interface is another part of the program using the camera.
    if (c.claims[n]) return static_cast<int>(LIBUSB_ERROR_BUSY);
    // Another process holding it is another program.
    if (const int locked = take_lock(c, s, h->dev->camera, n, true); locked != 0) return locked;
    // So is a kernel driver: Linux refuses the claim until the driver is detached.
    if (bound[n]) {
      if (!h->auto_detach) {
        drop_claim(c, n);
        return static_cast<int>(LIBUSB_ERROR_BUSY);
      }
      detach_driver(c, h->dev, n);
      h->auto_detached |= 1u << n;
    }
    c.claims[n] = h;
    h->claimed |= 1u << n;
    return 0;
  });
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int n) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!valid_interface(n) || !(h->claimed & (1u << n))) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    h->claimed &= ~(1u << n);
    CameraSlot& c = slot(u, h->dev);
    if (c.claims[n] == h) drop_claim(c, n);
    if (n == kStreamingInterface) {
      h->stream.stop();
      unplug_if_requested(u);
    }
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (h->auto_detached & (1u << n)) {
      h->auto_detached &= ~(1u << n);
      attach_driver(c, h->dev, n);
    }
    return 0;
  });
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int n, int alt) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (!valid_interface(n) || !(h->claimed & (1u << n))) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    const int alts = n == kStreamingInterface ? kStreamingAltSettings : 1;
    if (alt < 0 || alt >= alts) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    slot(u, h->dev).alt_setting[n] = static_cast<std::uint8_t>(alt);
    if (n == kStreamingInterface) {
      if (alt > 0 && !h->stream.active()) h->stream.start(Clock::now(), h->dev->camera);
      if (alt == 0) h->stream.stop();
      h->dev->ctx->cv.notify_all();
      unplug_if_requested(u);
    }
    return 0;
  });
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int /*timeout: the camera answers at once*/) {
  try {
    return control({request_type, request, value, index, length}, h, data);
  } catch (...) {
    return LIBUSB_ERROR_NO_MEM;
  }
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  void* mem = std::calloc(1, kPrivSize + sizeof(libusb_transfer) +
                                 static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor));
  if (!mem) return nullptr;
  auto* p = new (mem) TransferPriv;
  p->iso_packets = iso_packets;
  g_live_transfers.fetch_add(1);
  return xfer(p);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
  return guarded([&] {
    if (!t || !t->dev_handle) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) return submit_control(t);
    TransferPriv* p = priv(t);
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (p->state != TransferPriv::State::idle) return static_cast<int>(LIBUSB_ERROR_BUSY);
    libusb_device_handle* h = t->dev_handle;
    const bool status_ep = t->endpoint == kStatusEndpoint && t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    const bool stream_ep = t->endpoint == kStreamEndpoint && (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS ||
                                                              t->type == LIBUSB_TRANSFER_TYPE_BULK);
    if (!status_ep && !stream_ep) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    // libusb lets a program reuse a transfer on another context's handle. It leaves the first
    // context then (enqueue), or that context's exit would mark it idle while it is in flight here.
    libusb_context* ctx = h->dev->ctx;
    enqueue(ctx, p, t);
    // A camera gone from the bus fails the transfer through its completion: libuvc 0.0.6 cannot
    // recover from a failed submission of a stream transfer.
    if (gone(h->dev)) complete_empty(ctx, p, LIBUSB_TRANSFER_NO_DEVICE);
    ctx->cv.notify_all();
    return 0;
  });
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* t) {
  return guarded([&] {
    TransferPriv* p = priv(t);
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    libusb_context* ctx = p->ctx;
    if (!ctx || p->state == TransferPriv::State::idle || p->cancelling) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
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
  }, LIBUSB_ERROR_NOT_FOUND);  // any other error makes libuvc free the transfer at once
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t) {
  if (!t) return;
  TransferPriv* p = priv(t);
  guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (libusb_context* ctx = p->ctx) {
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

void LIBUSB_CALL libusb_transfer_set_stream_id(libusb_transfer* t, uint32_t stream_id) {
  priv(t)->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(libusb_transfer* t) { return priv(t)->stream_id; }

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) { return h->dev; }

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                                 uint16_t product_id) {
  libusb_device** list = nullptr;
  if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
  libusb_device_handle* h = nullptr;
  for (libusb_device** d = list; *d; ++d)
    if ((*d)->vendor == vendor_id && (*d)->product == product_id) {
      if (libusb_open(*d, &h) != 0) h = nullptr;
      break;
    }
  libusb_free_device_list(list, 1);
  return h;
}

// The camera has one configuration, always set.
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
  if (gone(h->dev)) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int config) {
  return guarded([&] {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (config != 1) return static_cast<int>(config <= 0 ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_NOT_FOUND);
    // As Linux: the configuration cannot be set again while a program holds an interface.
    const CameraSlot& c = slot(u, h->dev);
    if (c.claims[0] || c.claims[1]) return static_cast<int>(LIBUSB_ERROR_BUSY);
    return 0;
  });
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      libusb_config_descriptor** config) {
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_config_descriptor(dev, 0, config);
}

// No endpoint of the camera ever halts; clearing a halt is a CLEAR_FEATURE the device accepts.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  if (gone(h->dev)) return LIBUSB_ERROR_NO_DEVICE;
  return endpoint == kStreamEndpoint || endpoint == kStatusEndpoint ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// A reset would re-enumerate the camera; the model has no such thing.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  return gone(h->dev) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"

namespace {

// At process exit, what was not given back: each interface of the camera on the bus left detached
// from its kernel driver, claimed, or with transfers in flight. A program that ends without
// releasing the camera leaves it so on a real system (no video device until it is replugged).
__attribute__((destructor)) void report_at_exit() {
  // Before the lock, which another thread of the parent may have held at the fork.
  if (g_usb_process.load() != getpid()) return;
  try {
    Usb& u = usb();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!u.plugged) return;
    int in_flight[kMaxCameras][2] = {};
    for (libusb_context* ctx : u.contexts) {
      auto count = [&](TransferPriv* p) {
        const libusb_transfer* t = xfer(p);
        if (!t->dev_handle || gone(t->dev_handle->dev)) return;
        const int camera = t->dev_handle->dev->camera;
        if (t->endpoint == kStatusEndpoint) ++in_flight[camera][kControlInterface];
        if (t->endpoint == kStreamEndpoint) ++in_flight[camera][kStreamingInterface];
      };
      std::for_each(ctx->pending.begin(), ctx->pending.end(), count);
      std::for_each(ctx->ready.begin(), ctx->ready.end(), count);
    }
    const Settings s = settings();
    for (int camera = 0; camera < camera_count(s); ++camera) {
      const CameraSlot& c = u.cameras[camera];
      const bool checked_drivers = c.drivers_set && c.drivers_knob && c.drivers_generation == g_generation.load();
      // Which camera, when there are several.
      const std::string which = several_cameras(s) ? "camera " + camera_port_path(s, camera) + " " : "";
      for (int n = 0; n < 2; ++n) {
        std::string what;
        auto add = [&](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
        if (checked_drivers && !c.driver_bound[n]) add("detached from its kernel driver");
        if (c.claims[n] && !gone(c.claims[n]->dev)) add("claimed");
        if (in_flight[camera][n] > 0) add("with " + std::to_string(in_flight[camera][n]) + " transfer(s) in flight");
        if (!what.empty())
          std::fprintf(stderr, "tarqen_vcam: at exit: %sinterface %d left %s\n", which.c_str(), n, what.c_str());
      }
    }
  } catch (...) {
  }
}

}  // namespace

// ---- test interface ----

namespace tarqen_vcam {

Counters counters() {
  Usb& u = usb();
  std::lock_guard<std::mutex> lock(u.mutex);
  Counters c;
  c.contexts = static_cast<int>(u.contexts.size());
  c.live_transfers = g_live_transfers.load();
  for (libusb_context* ctx : u.contexts) {
    c.open_handles += static_cast<int>(ctx->handles.size());
    for (libusb_device* d : ctx->devices) c.device_refs += d->refs - 1;
    for (libusb_device_handle* h : ctx->handles) c.claimed_interfaces += static_cast<int>(std::bitset<32>(h->claimed).count());
  }
  return c;
}

void unplug() { do_unplug(); }

void replug() { do_replug(); }

}  // namespace tarqen_vcam
