// The virtual camera's USB side, shared by the files that make it up as libusb's own are split:
// usb_core.cpp (contexts, the device list, references, open and close), usb_interfaces.cpp (kernel
// drivers, claims, alternate settings), usb_io.cpp (transfers, the event loop that completes them,
// and the camera leaving and coming back to the bus), usb_control.cpp (control requests routed to
// the device or the camera, with their transcript lines), sync.cpp (synchronous transfers) and
// test_interface.cpp. What the camera puts into its stream transfers is stream.cpp's; when they
// complete is decided here.
//
// libuvc runs every transfer callback on its handler thread inside libusb_handle_events_completed,
// calls libusb_control_transfer from any thread, cancels with its own callback mutex held and frees
// transfers from inside their callbacks. So: one lock for all USB state (g_usb_mutex), never held
// across a callback; cancellation completes later, through the event loop; every submitted transfer
// completes exactly once; libusb_close wakes the loop and drops the handle's transfers silently.
// As in libusb, one thread at a time handles a context's events (the events lock), so callbacks
// never overlap, and a callback may close its own handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "annotated_mutex.h"
#include "vcam_internal.h"

namespace tarqen_vcam::detail {

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

// The USB state lock: guards every context, device, handle and transfer state below. A global
// whose destructor does nothing, so that libuvc calling in while the process exits still finds it.
extern Mutex g_usb_mutex;
#define TARQEN_USB_GUARDED TARQEN_GUARDED_BY(::tarqen_vcam::detail::g_usb_mutex)
#define TARQEN_USB_LOCKED TARQEN_REQUIRES(::tarqen_vcam::detail::g_usb_mutex)

struct TransferPriv {
  enum class State { idle, pending, ready };
  State state TARQEN_USB_GUARDED = State::idle;
  bool cancelling TARQEN_USB_GUARDED = false;
  bool has_deadline TARQEN_USB_GUARDED = false;
  Clock::time_point submitted TARQEN_USB_GUARDED;
  Clock::time_point deadline TARQEN_USB_GUARDED;
  // The context the transfer was last submitted in, whose `known` set holds it; null once that
  // context has exited. Cancel and free find the transfer's queues through it.
  libusb_context *ctx TARQEN_USB_GUARDED = nullptr;
  int iso_packets = 0;          // set at allocation
  std::uint32_t stream_id = 0;  // libusb_transfer_set_stream_id: kept, never used (no USB 3 streams)
};

constexpr std::size_t kPrivSize =
    (sizeof(TransferPriv) + alignof(libusb_transfer) - 1) / alignof(libusb_transfer) * alignof(libusb_transfer);

inline TransferPriv *priv(libusb_transfer *t) {
  return reinterpret_cast<TransferPriv *>(reinterpret_cast<char *>(t) - kPrivSize);
}
inline libusb_transfer *xfer(TransferPriv *p) {
  return reinterpret_cast<libusb_transfer *>(reinterpret_cast<char *>(p) + kPrivSize);
}

}  // namespace tarqen_vcam::detail

struct libusb_device {
  libusb_context *ctx;
  int refs TARQEN_USB_GUARDED = 1;  // the context's own reference plus libuvc's
  std::uint32_t generation;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint8_t address;
  int camera = 0;      // which camera on the bus (TARQEN_VCAM_CAMERAS), 0 for the camera alone
  std::string serial;  // its serial number
};

struct libusb_device_handle {
  libusb_device *dev;                            // lives until its context exits, as the handle does at the latest
  std::uint32_t claimed TARQEN_USB_GUARDED = 0;  // bit n: interface n
  bool auto_detach TARQEN_USB_GUARDED = false;   // libusb_set_auto_detach_kernel_driver
  std::uint32_t auto_detached TARQEN_USB_GUARDED = 0;           // bit n: the claim detached interface n's driver
  tarqen_vcam::detail::CameraStream stream TARQEN_USB_GUARDED;  // what the camera sends on this handle
  // The handle's event source, as libusb on Linux polls each open device's usbfs descriptor: an
  // eventfd that never becomes readable, listed by libusb_get_pollfds until the event loop has
  // handled the camera's departure (or the handle is closed); -1 when none could be made.
  int event_fd = -1;
  bool event_source TARQEN_USB_GUARDED = false;
};

struct libusb_context {
  tarqen_cam::ConditionVariable cv;  // waits on the USB lock; steady clock, so CLOCK_MONOTONIC
  std::vector<tarqen_vcam::detail::TransferPriv *> pending TARQEN_USB_GUARDED;  // submitted, in submission order
  std::deque<tarqen_vcam::detail::TransferPriv *> ready TARQEN_USB_GUARDED;     // completed, waiting for their callback
  std::unordered_set<tarqen_vcam::detail::TransferPriv *> known
      TARQEN_USB_GUARDED;  // submitted here at least once and not freed
  std::vector<libusb_device *> devices TARQEN_USB_GUARDED;
  std::vector<libusb_device_handle *> handles TARQEN_USB_GUARDED;
  std::uint64_t wake_seq TARQEN_USB_GUARDED = 0;    // bumped by close and exit: the event loop returns
  bool events_locked TARQEN_USB_GUARDED = false;    // libusb_lock_events, or a thread handling events
  std::thread::id events_owner TARQEN_USB_GUARDED;  // the thread holding the events lock
  // The handle whose transfer's callback the events lock holder runs right now, or null.
  libusb_device_handle *dispatching TARQEN_USB_GUARDED = nullptr;
  // libusb_lock_event_waiters and libusb_wait_for_event: their own lock, as in libusb, taken only
  // without the USB state lock held. A plain mutex: the program holds it from one libusb call to
  // another, which no scoped annotation describes.
  std::mutex waiters_mutex;
  std::condition_variable_any event_done;  // waits on waiters_mutex
};

namespace tarqen_vcam::detail {

// What one camera on the bus holds, whichever context or handle reaches it.
struct CameraSlot {
  libusb_device_handle *claims[2] TARQEN_USB_GUARDED = {nullptr, nullptr};  // which handle holds each interface
  std::uint8_t alt_setting[2] TARQEN_USB_GUARDED = {0, 0};                  // each interface's, as the device has it
  // Which interfaces a kernel driver is bound to. Set when the camera appears on the bus (each
  // generation) from TARQEN_VCAM_KERNEL_DRIVER, and again when that knob changes.
  bool driver_bound[2] TARQEN_USB_GUARDED = {false, false};
  bool drivers_set TARQEN_USB_GUARDED = false;
  std::uint32_t drivers_generation TARQEN_USB_GUARDED = 0;
  bool drivers_knob TARQEN_USB_GUARDED = false;
  // With TARQEN_VCAM_CAMERAS, the advisory lock (flock) on each claimed interface's lock file, which
  // makes a claim exclusive across processes as the kernel makes it; -1 while this process holds
  // none. The kernel drops the lock when the process dies.
  int lock_fd[2] TARQEN_USB_GUARDED = {-1, -1};
};

struct Usb {
  std::vector<libusb_context *> contexts TARQEN_USB_GUARDED;
  libusb_context *default_ctx TARQEN_USB_GUARDED = nullptr;
  int default_refs TARQEN_USB_GUARDED = 0;
  bool plugged TARQEN_USB_GUARDED = true;
  CameraSlot cameras[kMaxCameras] TARQEN_USB_GUARDED;
};

Usb &usb();

// Bumped when the camera leaves the bus; devices from before, and their handles, stay dead even
// after a replug. Atomic because requests check it without the USB state lock.
extern std::atomic<std::uint32_t> g_generation;
extern std::atomic<int> g_live_transfers;  // allocated and not freed, for counters()
// The process that last started libusb. A forked child inherits the USB state but holds the camera
// through its parent's descriptors only: its exit leaves the camera to the parent.
extern std::atomic<pid_t> g_usb_process;

inline bool gone(const libusb_device *dev) { return dev->generation != g_generation.load(); }

// The context a libusb function means: the default context for null.
libusb_context *resolve(libusb_context *ctx) TARQEN_USB_LOCKED;

inline bool valid_interface(int n) { return n == kControlInterface || n == kStreamingInterface; }

inline CameraSlot &slot(Usb &u, const libusb_device *dev) TARQEN_USB_LOCKED { return u.cameras[dev->camera]; }

// No exception crosses into libuvc's C: every exported function that can throw runs its body
// through this. Expected are std::bad_alloc and std::system_error from a mutex.
template <typename F>
int guarded(F f, int on_exception = LIBUSB_ERROR_NO_MEM) {
  try {
    return f();
  } catch (...) {
    return on_exception;
  }
}

// ---- usb_interfaces.cpp ----

// This process's last claim of interface n ended. USB lock held.
void drop_claim(CameraSlot &c, int n) TARQEN_USB_LOCKED;
// Drops the handle's claims. With `reattach` (libusb_close) a driver its claims detached
// automatically is bound again, as libusb does; libusb_exit leaves them as the program left them.
void release_claims_of(libusb_device_handle *h, bool reattach) TARQEN_USB_LOCKED;

// ---- usb_io.cpp ----

// Whether this thread holds the context's events lock. USB lock held.
bool holds_events_lock(const libusb_context *ctx) TARQEN_USB_LOCKED;
// Puts a submitted transfer in flight (`pending`) in its handle's context. USB lock held.
void enqueue(libusb_context *ctx, TransferPriv *p, libusb_transfer *t) TARQEN_USB_LOCKED;
void remove_pending(libusb_context *ctx, TransferPriv *p) TARQEN_USB_LOCKED;
// Moves a pending transfer to the ready queue with `status` and no data. USB lock held.
void complete_empty(libusb_context *ctx, TransferPriv *p, libusb_transfer_status status) TARQEN_USB_LOCKED;
// Forgets the handle's pending and completed transfers without calling them back. USB lock held.
void drop_transfers_of(libusb_context *ctx, libusb_device_handle *h) TARQEN_USB_LOCKED;
// A line was just logged with the USB lock held: the camera leaves now if the line was the one
// unplug_after_line waits for.
void unplug_if_requested(Usb &u) TARQEN_USB_LOCKED;
// A handle to the camera was just opened, USB lock held: the unplug-open=S fault takes the camera off
// the bus S seconds later.
void unplug_after_open(Usb &u) TARQEN_USB_LOCKED;
// The camera comes back to the bus as a new device.
void do_replug() TARQEN_EXCLUDES(g_usb_mutex);

// ---- usb_control.cpp ----

// A control transfer submitted asynchronously: answered at once, completed through the event loop.
int submit_control(libusb_transfer *t) TARQEN_EXCLUDES(g_usb_mutex);

}  // namespace tarqen_vcam::detail
