// tarqen_cam: camera control library over libuvc 0.0.6.
//
// Locks (annotated_mutex.h; clang checks what each guards). No two are ever held at once, and none is
// held while a user callback runs:
//   worker_mutex   - the worker thread's state and bookkeeping (start, stop, reclaim);
//   poll_mutex     - the poll's wait (and the wait for a camera that left), so that a stop or the
//                    camera's loss always wakes it;
//   settings_mutex - the four stream settings, read together at negotiation;
//   lease_mutex    - the handle lease count and every store into devh; held only to count;
//   vendor_mutex   - one unit-6 exchange at a time, the status caches and their change count;
//   delivery_mutex - which status event was delivered last, per name, and which thread runs the
//                    callback of each name; held only to compare and hand over;
//   format_mutex   - the copied format list;
//   UsbEvents::mutex_ - a connection's count of event rounds, so that its worker can wait for one.
// A lease (HandleLease) is not a lock, but the worker waits for every lease to end before it closes
// the handle. So a lease is taken before vendor_mutex and given up after it, it is never held while
// a callback runs, and the worker stops the stream (which joins libuvc's frame thread, where a frame
// callback may be inside an operation) before it waits for the leases.

#include "tarqen_cam_internal.h"

#include <libusb.h>

#include "annotated_mutex.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

std::atomic<uvc_device_handle_t *> devh{nullptr};
std::atomic<StatusCallback> status_cb{nullptr};
std::atomic<bool> closing_streaming{false};

namespace {
using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

// The four stream settings, so that a negotiation takes all four from one call of
// quorva_setStreamFormat.
Mutex settings_mutex;
// One unit-6 exchange at a time (a request and its reply must not interleave with another), the
// status caches and their change count.
Mutex vendor_mutex;
}  // namespace

int cache_frame_format TARQEN_GUARDED_BY(settings_mutex) = UVC_FRAME_FORMAT_MJPEG;
int cache_width TARQEN_GUARDED_BY(settings_mutex) = 800;
int cache_height TARQEN_GUARDED_BY(settings_mutex) = 600;
int cache_fps TARQEN_GUARDED_BY(settings_mutex) = 30;

// Exposure starts at 1, not -1: a first report with exposure 1 raises no "ev".
int16_t cache_ev TARQEN_GUARDED_BY(vendor_mutex) = 1;
int16_t cache_focusStatus TARQEN_GUARDED_BY(vendor_mutex) = -1;
int16_t cache_AFType TARQEN_GUARDED_BY(vendor_mutex) = -1;
int16_t cache_wb_value TARQEN_GUARDED_BY(vendor_mutex) = -1;
// cache_ev holds a value the camera gave only once a report carried a valid exposure.
bool ev_reported TARQEN_GUARDED_BY(vendor_mutex) = false;

std::atomic<bool> self_cache_AE_isLock{false};

namespace tarqen_cam {

bool report_carries_exposure(const StatusReport &report) { return report[1] >= 1 && report[1] <= 15; }

namespace {

// One row, its reader a constant: the compiler calls it directly and inlines it, as fast as the
// fields read by hand (the status benchmark).
template <std::size_t Row>
void apply_row(const StatusReport &report, StatusCaches &caches, StatusEvents &events) {
  constexpr StatusEventRow row = kStatusEventTable[Row];
  const std::optional<int16_t> value = row.value(report);
  int16_t &cached = caches[row.kind];
  if (!value || *value == cached) return;
  cached = *value;
  events.items[events.count++] = StatusEvent{row.kind, *value};
}

template <std::size_t... Rows>
void apply_rows(const StatusReport &report, StatusCaches &caches, StatusEvents &events, std::index_sequence<Rows...>) {
  (apply_row<Rows>(report, caches, events), ...);
}

}  // namespace

StatusEvents apply_status_report(const StatusReport &report, StatusCaches &caches) {
  StatusEvents events;
  apply_rows(report, caches, events, std::make_index_sequence<kStatusEventKinds>());
  return events;
}

}  // namespace tarqen_cam

namespace {

using tarqen_cam::StatusCaches;
using tarqen_cam::StatusEvents;

// Runs the body of an entry point called from C or libuvc; an exception stops here with a line on
// standard error instead of unwinding through C frames.
template <typename F>
void guarded(const char *entry, F &&body) noexcept {
  try {
    body();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", entry, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", entry);
  }
}

// ---- Ownership of libuvc's context, device reference and handle ----

// Owns one libuvc object and hands it back with Release exactly once. libuvc's acquiring calls
// (uvc_init, uvc_find_device, uvc_open) write the new object through out() only when they succeed,
// so a failed acquisition leaves the guard empty.
template <typename T, void (*Release)(T *)>
class UvcOwned {
 public:
  UvcOwned() = default;
  UvcOwned(const UvcOwned &) = delete;
  UvcOwned &operator=(const UvcOwned &) = delete;
  UvcOwned(UvcOwned &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  UvcOwned &operator=(UvcOwned &&other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~UvcOwned() { reset(); }

  T *get() const { return ptr_; }
  T **out() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (ptr_ != nullptr) Release(std::exchange(ptr_, nullptr));
  }

 private:
  T *ptr_ = nullptr;
};

using UvcContext = UvcOwned<uvc_context_t, uvc_exit>;
using UvcDevice = UvcOwned<uvc_device_t, uvc_unref_device>;
using UvcHandle = UvcOwned<uvc_device_handle_t, uvc_close>;

// ---- The connection's USB events ----

// A libusb context of the connection's own, and the library's thread that handles its events. With
// a context it did not make, libuvc runs no event thread of its own (its handler thread would join
// only in uvc_close), so the library knows when events are handled and can let a round end before
// it stops the stream.
//
// That matters when the camera has left: libusb still counts the stream's transfers in flight until
// the round of events that sees the device gone completes each with NO_DEVICE, and until then a
// cancel answers NO_DEVICE too, whereupon libuvc 0.0.6's uvc_stop_streaming frees the transfer on
// the spot, one that libusb then completes, or is calling back at that moment. So after a loss the
// worker stops the stream only once that round has run (await_departure).
class UsbEvents {
 public:
  UsbEvents() = default;
  UsbEvents(const UsbEvents &) = delete;
  UsbEvents &operator=(const UsbEvents &) = delete;
  ~UsbEvents() { stop(); }

  // libusb's error (which libuvc would have returned from uvc_init), or 0 once events are handled.
  int start() {
    const int inited = libusb_init(&usb_);
    if (inited != 0) {
      usb_ = nullptr;
      return inited;
    }
    // What the context polls for itself; anything listed beyond these belongs to an open device.
    own_sources_ = sources();
    if (pthread_create(&thread_, nullptr, handle_events, this) != 0) {
      stop();
      return LIBUSB_ERROR_NO_MEM;
    }
    running_ = true;
    return 0;
  }

  libusb_context *get() const { return usb_; }

  // Returns once libusb has handled the departure of the camera whose handle this context holds:
  // Linux's libusb takes the device's descriptor off its list of event sources in the round of
  // events that sees it gone, and completes there every transfer of the device still in flight.
  // So: until no source but the context's own is listed, and then until the round that may still
  // be running ends. Bounded, for a libusb that lists no device sources or never sees the loss;
  // then the stop runs as it would have.
  void await_departure() {
    const auto deadline = std::chrono::steady_clock::now() + kDepartureTimeout;
    for (;;) {
      const std::vector<int> now = sources();
      const bool device_listed = std::any_of(now.begin(), now.end(), [this](int fd) {
        return std::find(own_sources_.begin(), own_sources_.end(), fd) == own_sources_.end();
      });
      if (!device_listed) break;
      if (!wait_round(std::chrono::steady_clock::now() + kSourceLook, deadline)) return;
    }
    const auto ended = std::chrono::steady_clock::now() + kDepartureTimeout;
    wait_round(ended, ended);
  }

  // After the handle's close: ends the event thread, then the context.
  void stop() {
    if (running_) {
      __atomic_store_n(&done_, 1, __ATOMIC_RELEASE);
      libusb_interrupt_event_handler(usb_);
      pthread_join(thread_, nullptr);
      running_ = false;
    }
    if (usb_ != nullptr) libusb_exit(std::exchange(usb_, nullptr));
  }

 private:
  static constexpr std::chrono::seconds kDepartureTimeout{2};
  static constexpr std::chrono::milliseconds kSourceLook{10};

  static void *handle_events(void *self) {
    auto &events = *static_cast<UsbEvents *>(self);
    while (__atomic_load_n(&events.done_, __ATOMIC_ACQUIRE) == 0) {
      libusb_handle_events_completed(events.usb_, &events.done_);
      MutexLock lock(events.mutex_);
      ++events.rounds_;
      events.round_ended_.notify_all();
    }
    return nullptr;
  }

  // Waits, until `until`, for a round of events to end; the round running now is asked to end at
  // once. False once `deadline` has passed.
  bool wait_round(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    const uint64_t seen = rounds_;
    libusb_interrupt_event_handler(usb_);
    while (rounds_ == seen && round_ended_.wait_until(lock, until)) {}
    return rounds_ != seen || std::chrono::steady_clock::now() < deadline;
  }

  std::vector<int> sources() const {
    std::vector<int> fds;
    const libusb_pollfd **list = libusb_get_pollfds(usb_);
    if (list == nullptr) return fds;
    for (const libusb_pollfd **p = list; *p != nullptr; ++p) fds.push_back((*p)->fd);
    libusb_free_pollfds(list);
    return fds;
  }

  libusb_context *usb_ = nullptr;
  std::vector<int> own_sources_;
  pthread_t thread_{};
  bool running_ = false;
  // Read by libusb as a plain int, as libuvc's own flag is.
  int done_ = 0;
  Mutex mutex_;
  ConditionVariable round_ended_;
  uint64_t rounds_ TARQEN_GUARDED_BY(mutex_) = 0;
};

// ---- Choosing the camera ----
//
// A choice narrows the search: the compiled-in IDs (or those of an id: term), then a serial number
// and a port path when the choice names them. Without a choice the search is libuvc's own, the first
// device with the compiled-in IDs, so that a program that chooses nothing sees the camera exactly
// as before.

struct DeviceChoice {
  std::optional<std::pair<uint16_t, uint16_t>> ids;  // vendor, product
  std::optional<std::string> serial;
  std::optional<std::string> port;

  bool empty() const { return !ids && !serial && !port; }
  uint16_t vendor() const { return ids ? ids->first : static_cast<uint16_t>(CAMERA_VENDOR_ID); }
  uint16_t product() const { return ids ? ids->second : static_cast<uint16_t>(CAMERA_PRODUCT_ID); }
};

constexpr const char *kChoiceTerms = "serial:S, port:B-P[.P...] or id:VVVV:PPPP, comma-separated";

// One to four hex digits.
bool parse_hex_id(const std::string &text, uint16_t &out) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  out = static_cast<uint16_t>(value);
  return true;
}

// A number from 1 to 255, decimal, without leading zeros: what Linux writes in a port path.
bool parse_port_number(const std::string &text) {
  if (text.empty() || text.size() > 3 || text[0] == '0') return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(text) <= 255;
}

// The bus number, a dash, then the port numbers from the root hub down, dot-separated ("1-1.3"),
// at most seven deep as USB allows.
bool valid_port_path(const std::string &path) {
  const std::size_t dash = path.find('-');
  if (dash == std::string::npos || !parse_port_number(path.substr(0, dash))) return false;
  std::size_t start = dash + 1;
  for (int depth = 1;; ++depth) {
    const std::size_t dot = path.find('.', start);
    if (depth > 7 || !parse_port_number(path.substr(start, dot == std::string::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Parses a device choice; on bad syntax returns nothing and says why in `why`. NULL and "" are the
// empty choice.
std::optional<DeviceChoice> parse_choice(const char *choice_text, std::string &why) {
  DeviceChoice choice;
  if (choice_text == nullptr || *choice_text == '\0') return choice;
  const std::string text(choice_text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string term = text.substr(start, comma == std::string::npos ? comma : comma - start);
    const std::size_t colon = term.find(':');
    const std::string kind = term.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : term.substr(colon + 1);
    if (colon == std::string::npos || (kind != "serial" && kind != "port" && kind != "id")) {
      why = "unknown term '" + term + "' (expected " + kChoiceTerms + ")";
      return std::nullopt;
    }
    if ((kind == "serial" && choice.serial) || (kind == "port" && choice.port) || (kind == "id" && choice.ids)) {
      why = "'" + kind + ":' is given twice";
      return std::nullopt;
    }
    if (kind == "serial") {
      if (value.empty()) {
        why = "'serial:' needs a serial number";
        return std::nullopt;
      }
      choice.serial = value;
    } else if (kind == "port") {
      if (!valid_port_path(value)) {
        why =
            "'" + term + "' is not a port path such as 1-1.3 (bus, dash, port numbers from 1 to 255 separated by dots)";
        return std::nullopt;
      }
      choice.port = value;
    } else {
      const std::size_t sep = value.find(':');
      uint16_t vendor = 0, product = 0;
      if (sep == std::string::npos || !parse_hex_id(value.substr(0, sep), vendor) ||
          !parse_hex_id(value.substr(sep + 1), product)) {
        why = "'" + term + "' is not id:VVVV:PPPP (vendor and product ID in hex)";
        return std::nullopt;
      }
      choice.ids = std::make_pair(vendor, product);
    }
    if (comma == std::string::npos) return choice;
    start = comma + 1;
  }
}

// Protects called_choice: the last choice made by quorva_selectDevice, none once it went back to
// the default (then TARQEN_CAM_DEVICE decides).
Mutex choice_mutex;
std::optional<DeviceChoice> called_choice TARQEN_GUARDED_BY(choice_mutex);

constexpr const char *kChoiceVariable = "TARQEN_CAM_DEVICE";

// The choice for this connection: the call's, else the environment's. Nothing, with `why`, when
// the variable does not parse: a typo must not pass silently as the first camera.
std::optional<DeviceChoice> choice_in_effect(std::string &why) {
  {
    MutexLock lock(choice_mutex);
    if (called_choice) return called_choice;
  }
  const char *variable = std::getenv(kChoiceVariable);
  std::optional<DeviceChoice> choice = parse_choice(variable, why);
  if (!choice) why = std::string(kChoiceVariable) + "=" + variable + ": " + why;
  return choice;
}

// What the bus shows of one camera, read without claiming anything.
struct AttachedCamera {
  uint8_t bus = 0;
  uint8_t address = 0;
  std::string port;
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string serial;
  std::string product_name;
  int open_error = 0;  // why the strings could not be read (libusb's error), 0 when they were
};

// Bus number, dash, port numbers: the name Linux gives the device in /sys/bus/usb/devices.
std::string port_path(libusb_device *device) {
  uint8_t ports[7];
  const int depth = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
  std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < depth; ++i) path += (i == 0 ? "" : ".") + std::to_string(ports[i]);
  return path;
}

std::string string_of(libusb_device_handle *handle, uint8_t index) {
  if (index == 0) return {};
  unsigned char text[128] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, index, text, static_cast<int>(sizeof text));
  return length > 0 ? std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(length))
                    : std::string();
}

// Every attached device with these IDs, in the bus's order, on a libusb context of its own. Each
// is opened only to read its strings: opening claims no interface, so neither another program's
// camera nor this process's own connection notices. Nothing when USB cannot be started.
std::optional<std::vector<AttachedCamera>> attached_cameras(uint16_t vendor, uint16_t product) {
  libusb_context *usb = nullptr;
  if (libusb_init(&usb) != 0) return std::nullopt;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(usb, &list);
  if (count < 0) {
    libusb_exit(usb);
    return std::nullopt;
  }
  std::vector<AttachedCamera> cameras;
  try {
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device *device = list[i];
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idVendor != vendor ||
          descriptor.idProduct != product) {
        continue;
      }
      AttachedCamera camera;
      camera.bus = libusb_get_bus_number(device);
      camera.address = libusb_get_device_address(device);
      camera.port = port_path(device);
      camera.vendor = descriptor.idVendor;
      camera.product = descriptor.idProduct;
      libusb_device_handle *handle = nullptr;
      camera.open_error = libusb_open(device, &handle);
      if (camera.open_error == 0) {
        camera.serial = string_of(handle, descriptor.iSerialNumber);
        camera.product_name = string_of(handle, descriptor.iProduct);
        libusb_close(handle);
      }
      cameras.push_back(std::move(camera));
    }
  } catch (...) {
    libusb_free_device_list(list, 1);
    libusb_exit(usb);
    throw;
  }
  libusb_free_device_list(list, 1);
  libusb_exit(usb);
  return cameras;
}

bool matches(const DeviceChoice &choice, const AttachedCamera &camera) {
  return (!choice.serial || (camera.open_error == 0 && camera.serial == *choice.serial)) &&
         (!choice.port || camera.port == *choice.port);
}

std::string describe(const DeviceChoice &choice) {
  std::string text;
  auto add = [&text](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
  if (choice.serial) add("serial " + *choice.serial);
  if (choice.port) add("port " + *choice.port);
  if (choice.ids) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", choice.ids->first, choice.ids->second);
    add(std::string("id ") + ids);
  }
  return text;
}

std::string describe(const AttachedCamera &camera) {
  if (camera.open_error != 0) {
    return "port " + camera.port + " (serial unreadable: " + libusb_strerror(camera.open_error) + ")";
  }
  return "port " + camera.port + " serial " + (camera.serial.empty() ? "(none)" : camera.serial);
}

std::string describe(const std::vector<AttachedCamera> &cameras) {
  if (cameras.empty()) return "none";
  std::string text;
  for (const AttachedCamera &camera : cameras) text += (text.empty() ? "" : ", ") + describe(camera);
  return text;
}

// libuvc's device object for the camera at this bus and address, referenced into `dev`.
uvc_error_t take_device_at(uvc_context_t *ctx, uint8_t bus, uint8_t address, UvcDevice &dev) {
  uvc_device_t **list = nullptr;
  const uvc_error_t listed = uvc_get_device_list(ctx, &list);
  if (listed != UVC_SUCCESS) return listed;
  uvc_error_t result = UVC_ERROR_NO_DEVICE;
  for (uvc_device_t **device = list; *device != nullptr; ++device) {
    if (uvc_get_bus_number(*device) == bus && uvc_get_device_address(*device) == address) {
      uvc_ref_device(*device);
      *dev.out() = *device;
      result = UVC_SUCCESS;
      break;
    }
  }
  uvc_free_device_list(list, 1);
  return result;
}

// Finds the camera the choice in effect names (by default the first device with the compiled-in
// IDs) and references it into `dev`. The choice is read at each call, so a reconnect's wait looks
// for the chosen camera only. A choice that matches nothing, or that does not parse, leaves in
// `refusal` the line that says so and names what is attached, for the caller to print when the
// search has failed for good (a wait for the camera asks again and again, quietly). The error is
// UVC_ERROR_NO_DEVICE when nothing matches, UVC_ERROR_INVALID_PARAM for a malformed
// TARQEN_CAM_DEVICE, which no wait can mend.
uvc_error_t find_camera(uvc_context_t *ctx, UvcDevice &dev, std::string &refusal) {
  refusal.clear();
  std::string why;
  const std::optional<DeviceChoice> choice = choice_in_effect(why);
  if (!choice) {
    refusal = "tarqen_cam: " + why;
    return UVC_ERROR_INVALID_PARAM;
  }
  if (choice->empty()) return uvc_find_device(ctx, dev.out(), CAMERA_VENDOR_ID, CAMERA_PRODUCT_ID, nullptr);

  const std::optional<std::vector<AttachedCamera>> cameras = attached_cameras(choice->vendor(), choice->product());
  if (!cameras) return UVC_ERROR_IO;
  for (const AttachedCamera &camera : *cameras) {
    if (!matches(*choice, camera)) continue;
    // Gone between the two listings: as if it had not been there.
    return take_device_at(ctx, camera.bus, camera.address, dev);
  }
  refusal = "tarqen_cam: no camera matches " + describe(*choice) + " (attached: " + describe(*cameras) + ")";
  return UVC_ERROR_NO_DEVICE;
}

// The port path of libuvc's device, for a message; bus and address when the bus no longer shows it.
std::string where_is(uvc_device_t *dev) {
  const uint8_t bus = uvc_get_bus_number(dev);
  const uint8_t address = uvc_get_device_address(dev);
  uvc_device_descriptor_t *descriptor = nullptr;
  if (uvc_get_device_descriptor(dev, &descriptor) == UVC_SUCCESS) {
    const uint16_t vendor = descriptor->idVendor, product = descriptor->idProduct;
    uvc_free_device_descriptor(descriptor);
    if (const auto cameras = attached_cameras(vendor, product)) {
      for (const AttachedCamera &camera : *cameras) {
        if (camera.bus == bus && camera.address == address) return "port " + camera.port;
      }
    }
  }
  return "bus " + std::to_string(bus) + ", address " + std::to_string(address);
}

// The libuvc error of the step that ended the last connection attempt or format query before it
// got the camera; UVC_SUCCESS after one that did.
std::atomic<int> last_connection_error{UVC_SUCCESS};

// A refused open that the error code alone leaves to guesswork: another program holds the camera.
// A missing permission says itself ("Access denied").
void explain_open_refusal(uvc_error_t error, uvc_device_t *dev) {
  if (error == UVC_ERROR_BUSY) {
    std::fprintf(stderr, "tarqen_cam: the camera at %s is in use by another program\n", where_is(dev).c_str());
  }
}

// True when another program holds the camera's control interface: the claim uvc_open makes would be
// refused. Asked on a handle of its own without detaching anything, so that a wait for the camera
// neither prints libuvc's lines of a failed open once a second nor takes the interface from a
// kernel driver: an interface bound to a driver is free for the taking, and one bound to nothing is
// claimed and given back at once. False whenever the answer is not "busy": the open then says what
// is wrong.
bool held_by_another_program(uvc_device_t *dev) {
  const uint8_t bus = uvc_get_bus_number(dev);
  const uint8_t address = uvc_get_device_address(dev);
  libusb_context *usb = nullptr;
  if (libusb_init(&usb) != 0) return false;
  bool held = false;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(usb, &list);
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address) continue;
    libusb_config_descriptor *config = nullptr;
    libusb_device_handle *handle = nullptr;
    if (libusb_get_active_config_descriptor(list[i], &config) == 0 && libusb_open(list[i], &handle) == 0) {
      for (int n = 0; n < config->bNumInterfaces; ++n) {
        const libusb_interface_descriptor &alt = config->interface[n].altsetting[0];
        // Video class (14), video control subclass (1): the interface uvc_open claims.
        if (alt.bInterfaceClass != 14 || alt.bInterfaceSubClass != 1) continue;
        if (libusb_kernel_driver_active(handle, alt.bInterfaceNumber) != 1) {
          const int claimed = libusb_claim_interface(handle, alt.bInterfaceNumber);
          if (claimed == 0) libusb_release_interface(handle, alt.bInterfaceNumber);
          held = claimed == LIBUSB_ERROR_BUSY;
        }
        break;
      }
      libusb_close(handle);
    }
    if (config != nullptr) libusb_free_config_descriptor(config);
    break;
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(usb);
  return held;
}

// ---- The camera leaving the bus ----

// Set by the first thread whose request on the open connection finds the camera gone (libusb's
// NO_DEVICE); cleared once that connection's handle is retired. While set, no new lease is given
// out, so operations behave as with no connection and send nothing to a camera that is not there.
std::atomic<bool> camera_gone{false};

void wake_poll();

// Every request made through a lease passes its result here: libuvc returns libusb's NO_DEVICE
// unchanged, from uvc_get_ctrl and uvc_set_ctrl and from the standard control calls alike. The
// worker is woken at once, so a loss seen by a control call on another thread ends the connection
// without waiting for the next poll.
void note_result(int result) {
  if (result != UVC_ERROR_NO_DEVICE || camera_gone.exchange(true)) return;
  wake_poll();
}

// ---- Handle leases ----

// Protects lease_count and every store into devh; never held across a camera transfer.
Mutex lease_mutex;
// This and the other condition variables are never destroyed: a worker may still wait on them
// while the process exits, and exit's static destructors must not pull one from under it.
ConditionVariable &lease_ended = *new ConditionVariable;
int lease_count TARQEN_GUARDED_BY(lease_mutex) = 0;

// The right to use the handle read from devh until the lease ends. The worker empties devh first
// and then waits for the count to drop to zero before it closes the handle, so a lease never sees a
// closed handle, and once devh reads empty no new lease can be taken on the old handle. (A
// std::shared_mutex held shared by operations would do the same, but glibc's read lock lets
// overlapping readers starve the worker's exclusive lock for as long as callers keep coming.)
class HandleLease {
 public:
  HandleLease() {
    MutexLock lock(lease_mutex);
    handle_ = camera_gone.load() ? nullptr : devh.load();
    if (handle_ != nullptr) ++lease_count;
  }
  HandleLease(const HandleLease &) = delete;
  HandleLease &operator=(const HandleLease &) = delete;
  ~HandleLease() {
    if (handle_ == nullptr) return;
    MutexLock lock(lease_mutex);
    if (--lease_count == 0) lease_ended.notify_all();
  }

  uvc_device_handle_t *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  uvc_device_handle_t *handle_ = nullptr;
};

// A loss noted before this connection's handle existed (an open that failed) is not this one's.
void publish_handle(uvc_device_handle_t *handle) {
  MutexLock lock(lease_mutex);
  camera_gone.store(false);
  devh.store(handle);
}

// Empties devh and returns once no operation uses the handle any more. A loss that one of them
// noted belongs to this connection, so it is forgotten with the handle.
void retire_handle() {
  MutexLock lock(lease_mutex);
  devh.store(nullptr);
  while (lease_count != 0) lease_ended.wait(lock);
  camera_gone.store(false);
}

// ---- Vendor exchanges ----

constexpr uint8_t kUnitCommands = 1;
constexpr uint8_t kSelectorCommand = 8;
constexpr uint8_t kUnitExchanges = 6;
constexpr uint8_t kSelectorFirmwareRequest = 1;
constexpr uint8_t kSelectorFirmwareReply = 2;
constexpr uint8_t kSelectorStatusRequest = 14;  // also carries the exposure command
constexpr uint8_t kSelectorStatusReport = 15;
constexpr int kCommandSize = 8;
constexpr int kFirmwareSize = 8;

// The messages the units take, zero after the bytes given.
// Unit 1, selector 8: the one-shot focus, and the auto-exposure lock with its state in byte 2 in
// the camera's inverted sense.
constexpr std::array<uint8_t, kCommandSize> kFocusTrigger = {0x01, 0x02};
constexpr std::array<uint8_t, kCommandSize> kExposureLockCommand = {0xFF, 0x05};
constexpr std::size_t kExposureLockState = 2;
constexpr uint8_t kExposureLocked = 0x00;
constexpr uint8_t kExposureUnlocked = 0x01;
// Unit 6, selector 14: a status request, or the exposure command with the value in byte 1.
constexpr std::array<uint8_t, tarqen_cam::kStatusReportSize> kStatusRequest = {0x01, 0x0F};
constexpr std::array<uint8_t, tarqen_cam::kStatusReportSize> kExposureCommand = {0x02};
constexpr std::size_t kExposureValue = 1;
// Unit 6, selector 1.
constexpr std::array<uint8_t, kFirmwareSize> kFirmwareRequest = {0x0B};

// uvc_set_ctrl and uvc_get_ctrl return libusb's byte count: anything short of the full message
// (an error, or a short reply that libuvc would otherwise pass off as data) is a failed transfer.
bool set_raw(uvc_device_handle_t *handle, uint8_t unit, uint8_t selector, uint8_t *data, int len) {
  const int result = uvc_set_ctrl(handle, unit, selector, data, len);
  note_result(result);
  return result == len;
}

bool get_raw(uvc_device_handle_t *handle, uint8_t unit, uint8_t selector, uint8_t *data, int len) {
  const int result = uvc_get_ctrl(handle, unit, selector, data, len, UVC_GET_CUR);
  note_result(result);
  return result == len;
}

void send_command(std::array<uint8_t, kCommandSize> message) {
  HandleLease lease;
  if (!lease) return;
  set_raw(lease.get(), kUnitCommands, kSelectorCommand, message.data(), kCommandSize);
}

// ---- Status event delivery ----
//
// Events are delivered after the unit-6 lock is released, so a callback can query again. Two rules
// keep what a callback sees in step with the caches: a query nested in a callback delivers, on that
// thread, what the outer query still had to deliver before its own events; and each cache change
// carries a number taken under the unit-6 lock, so an event that another thread's newer one of the
// same name overtook is dropped rather than delivered after it. Per name, callbacks then see values
// in the order the caches took them, and the last one is the cache's.

using tarqen_cam::kStatusEventKinds;

struct NumberedEvent {
  tarqen_cam::StatusEvent event;
  uint64_t number;  // order of the cache change, over all threads
};

struct NumberedEvents {
  std::array<NumberedEvent, kStatusEventKinds> items{};
  std::size_t count = 0;
};

// The number of the last cache change.
uint64_t cache_changes TARQEN_GUARDED_BY(vendor_mutex) = 0;

// Protects last_delivered (per event kind, the number of the last event handed to a callback) and
// the callbacks running per kind. A leaf lock, held only to compare, store and hand over.
Mutex delivery_mutex;
uint64_t last_delivered[kStatusEventKinds] TARQEN_GUARDED_BY(delivery_mutex) = {};

// The callback of one kind that runs now, if any: the thread running it, and the newest event of
// that kind another thread raised meanwhile, which the running thread delivers once its callback
// has returned. Waiting for that callback instead could deadlock two threads whose callbacks each
// query while the other's runs.
struct RunningKind {
  bool running = false;
  pthread_t thread;
  std::optional<NumberedEvent> handed_over;
};
RunningKind running_kinds[kStatusEventKinds] TARQEN_GUARDED_BY(delivery_mutex);

// Callbacks of the caller's this thread is running now (status, progress): a start or a wait for the
// worker from there would wait for the library's own threads, which may be waiting for this one.
thread_local int in_callback = 0;

class InCallback {
 public:
  InCallback() { ++in_callback; }
  ~InCallback() { --in_callback; }
  InCallback(const InCallback &) = delete;
  InCallback &operator=(const InCallback &) = delete;
};

// The events one delivery still has to hand out. Each lives on the stack of its deliver call and
// links to the call it is nested in, so that the thread-local list head is a plain pointer: exit
// destroys nothing that a query made from an atexit handler or a static destructor reads.
struct PendingEvents;
thread_local PendingEvents *innermost_pending = nullptr;

struct PendingEvents {
  explicit PendingEvents(const NumberedEvents &raised) : events(raised), outer(innermost_pending) {
    innermost_pending = this;
  }
  ~PendingEvents() { innermost_pending = outer; }
  PendingEvents(const PendingEvents &) = delete;
  PendingEvents &operator=(const PendingEvents &) = delete;

  const NumberedEvents &events;
  std::size_t next = 0;
  PendingEvents *const outer;
};

// The oldest event this thread still has to deliver: an outer delivery's events were raised before
// those of the queries nested in its callbacks.
std::optional<NumberedEvent> next_undelivered() {
  PendingEvents *oldest = nullptr;
  for (PendingEvents *p = innermost_pending; p != nullptr; p = p->outer) {
    if (p->next < p->events.count) oldest = p;
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->events.items[oldest->next++];
}

enum class Turn { kDropped, kHandedOver, kNested, kFirst };

// Decides what becomes of an event: dropped when a newer one of its kind was delivered already,
// handed over to the thread running its kind's callback, or delivered here (nested in this thread's
// own callback of that kind, or as the first of a run).
Turn take_turn(const NumberedEvent &event) TARQEN_REQUIRES(delivery_mutex) {
  const auto kind = static_cast<std::size_t>(event.event.kind);
  RunningKind &running = running_kinds[kind];
  const bool mine = running.running && pthread_equal(running.thread, pthread_self()) != 0;
  if (running.running && !mine) {
    if (!running.handed_over || running.handed_over->number < event.number) running.handed_over = event;
    return Turn::kHandedOver;
  }
  if (event.number <= last_delivered[kind]) return Turn::kDropped;
  last_delivered[kind] = event.number;
  if (mine) return Turn::kNested;
  running.running = true;
  running.thread = pthread_self();
  return Turn::kFirst;
}

// The event handed over for this thread's run of `kind` to deliver next, or none: the run ends.
std::optional<NumberedEvent> next_of_run(std::size_t kind) TARQEN_REQUIRES(delivery_mutex) {
  RunningKind &running = running_kinds[kind];
  std::optional<NumberedEvent> next = std::exchange(running.handed_over, std::nullopt);
  if (next && next->number > last_delivered[kind]) {
    last_delivered[kind] = next->number;
    return next;
  }
  running.running = false;
  return std::nullopt;
}

// Ends this thread's run of one kind however the delivery ends.
class RunOfKind {
 public:
  explicit RunOfKind(std::size_t kind) : kind_(kind) {}
  ~RunOfKind() {
    if (!ended_) {
      MutexLock lock(delivery_mutex);
      running_kinds[kind_].running = false;
    }
  }
  RunOfKind(const RunOfKind &) = delete;
  RunOfKind &operator=(const RunOfKind &) = delete;

  std::optional<NumberedEvent> next() {
    MutexLock lock(delivery_mutex);
    std::optional<NumberedEvent> event = next_of_run(kind_);
    ended_ = !event;
    return event;
  }

 private:
  std::size_t kind_;
  bool ended_ = false;
};

void run_status_callback(StatusCallback cb, const NumberedEvent &event) {
  // A callback written in C++ may throw. Caught per event: on the worker thread an exception
  // would otherwise leave the poll loop and close the camera while devh still names it.
  const InCallback in;
  guarded("status callback", [cb, &event] { cb(tarqen_cam::status_event_name(event.event.kind), event.event.value); });
}

void deliver(const NumberedEvents &events) {
  if (events.count == 0 && innermost_pending == nullptr) return;
  PendingEvents pending(events);
  // A callback that queries again runs this loop nested and delivers the rest first.
  while (const std::optional<NumberedEvent> event = next_undelivered()) {
    // Read once per event: a callback replaced meanwhile takes over from the next event.
    const StatusCallback cb = status_cb.load();
    if (cb == nullptr) continue;
    Turn turn;
    {
      MutexLock lock(delivery_mutex);
      turn = take_turn(*event);
    }
    if (turn == Turn::kDropped || turn == Turn::kHandedOver) continue;
    run_status_callback(cb, *event);
    if (turn == Turn::kNested) continue;
    // Events of this kind that other threads raised while the callback ran, newest only.
    RunOfKind run(static_cast<std::size_t>(event->event.kind));
    while (const std::optional<NumberedEvent> next = run.next()) {
      const StatusCallback now = status_cb.load();
      if (now != nullptr) run_status_callback(now, *next);
    }
  }
}

// One status query; the events it raises are returned for delivery once every lock is released.
NumberedEvents query_status() {
  HandleLease lease;
  if (!lease) return {};
  MutexLock lock(vendor_mutex);
  auto request = kStatusRequest;
  if (!set_raw(lease.get(), kUnitExchanges, kSelectorStatusRequest, request.data(), request.size())) return {};
  uint8_t report[tarqen_cam::kStatusReportSize] = {};
  if (!get_raw(lease.get(), kUnitExchanges, kSelectorStatusReport, report, sizeof report)) return {};

  // The caches are the module's variables, guarded by vendor_mutex, which this holds: the analysis
  // cannot follow them through the table's pointers.
  StatusCaches caches{};
  for (const auto &row : tarqen_cam::kStatusEventTable) caches[row.kind] = *row.cache;
  const StatusEvents events = tarqen_cam::apply_status_report(report, caches);
  for (const auto &row : tarqen_cam::kStatusEventTable) *row.cache = caches[row.kind];
  ev_reported = ev_reported || tarqen_cam::report_carries_exposure(report);
  NumberedEvents numbered;
  for (std::size_t i = 0; i < events.count; ++i) {
    numbered.items[i] = {events.items[i], ++cache_changes};
  }
  numbered.count = events.count;
  return numbered;
}

// ---- Stream settings ----

struct StreamSettings {
  int format, width, height, fps;
};

StreamSettings stream_settings() {
  MutexLock lock(settings_mutex);
  return {cache_frame_format, cache_width, cache_height, cache_fps};
}

// ---- Frame delivery ----

// True on the threads the library runs callbacks on (the worker and libuvc's frame thread): an exit
// called there cannot wait for the worker to release the camera.
thread_local bool on_library_thread = false;

// What libuvc's frame thread needs for one connection; lives on the worker's stack while the
// stream runs.
struct FrameRoute {
  uvc_frame_callback_t *cb;
  bool failing = false;  // the last frame's callback threw; only the frame thread touches it
};

// Hands a frame to the caller's callback with the user pointer the library promises. A C++
// callback that throws must not unwind into libuvc's thread (that ends the process): the first
// frame of a run of failures is reported on standard error, and the stream goes on.
void frame_failed(FrameRoute &route, const char *what) {
  if (!route.failing) std::fprintf(stderr, "frame callback: %s\n", what);
  route.failing = true;
}

void route_frame(uvc_frame_t *frame, void *route_ptr) {
  auto &route = *static_cast<FrameRoute *>(route_ptr);
  on_library_thread = true;
  try {
    route.cb(frame, reinterpret_cast<void *>(12345));
    route.failing = false;
  } catch (const std::exception &e) {
    frame_failed(route, e.what());
  } catch (...) {
    frame_failed(route, "unknown exception");
  }
}

// ---- Progress lines ----

using ProgressCallback = void (*)(const char *line);
std::atomic<ProgressCallback> progress_cb{nullptr};

// One progress line, on the thread that produced it: to the caller's progress callback when one is
// set, else on standard output, flushed so that a pipe sees it at once.
void progress(const char *line) {
  const ProgressCallback cb = progress_cb.load();
  if (cb == nullptr) {
    std::puts(line);
    std::fflush(stdout);
    return;
  }
  InCallback in;
  guarded("progress callback", [cb, line] { cb(line); });
}

// ---- The stream control block ----

std::atomic<int> diagnostics_route{QUORVA_DIAGNOSTICS_STDERR};

// libuvc prints the block into a stream it is given; on the progress route that is a buffer of
// ours, cut into lines afterwards. A buffer that cannot be had (no memory) loses the block: it
// describes the negotiation, whose outcome is reported apart from it.
void show_stream_ctrl(uvc_stream_ctrl_t &ctrl) {
  const int route = diagnostics_route.load();
  if (route == QUORVA_DIAGNOSTICS_NONE) return;
  if (route == QUORVA_DIAGNOSTICS_STDERR) {
    uvc_print_stream_ctrl(&ctrl, stderr);
    return;
  }
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *buffer = open_memstream(&text, &size);
  if (buffer == nullptr) return;
  uvc_print_stream_ctrl(&ctrl, buffer);
  const bool written = std::fclose(buffer) == 0;
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (!written) return;
  const std::string block(text, size);
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    progress(block.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// ---- Connection events ----

using ConnectionCallback = void (*)(enum QuorvaConnectionEvent event);
std::atomic<ConnectionCallback> connection_cb{nullptr};
std::atomic<bool> reconnect_wanted{false};

// On the worker thread, with none of the library's locks held.
void notify_connection(enum QuorvaConnectionEvent event) {
  const ConnectionCallback cb = connection_cb.load();
  if (cb != nullptr) guarded("connection callback", [cb, event] { cb(event); });
}

// ---- Worker thread bookkeeping ----

// The worker's life, from the start that creates its thread to the call that reclaims it.
enum class WorkerState {
  kIdle,       // no worker thread (an earlier one has been reclaimed)
  kOpening,    // opening the camera and negotiating the stream, or waiting for the camera to appear
  kStreaming,  // the stream runs; the poll goes on until closing_streaming is set
  kClosing,    // stopping the stream (or giving up on opening) and releasing the camera
  kEnded,      // the thread has finished and waits to be reclaimed
};

// Protects worker_state, start_waiting, stop_requests and worker_thread; worker_changed is signalled
// at every change of any of them.
Mutex worker_mutex;
ConditionVariable &worker_changed = *new ConditionVariable;
WorkerState worker_state TARQEN_GUARDED_BY(worker_mutex) = WorkerState::kIdle;
// A start waits for the previous worker to end (at most one does; it takes the next connection).
bool start_waiting TARQEN_GUARDED_BY(worker_mutex) = false;
// Counts stop requests, so that a waiting start sees a stop that came after it.
uint64_t stop_requests TARQEN_GUARDED_BY(worker_mutex) = 0;
pthread_t worker_thread TARQEN_GUARDED_BY(worker_mutex);
// The current (or last) worker reached kStreaming: its closing follows a connection that ran, not a
// failed open.
bool worker_streamed TARQEN_GUARDED_BY(worker_mutex) = false;
// The exit handler has begun: the release it promises holds only if nothing starts again.
bool exit_began TARQEN_GUARDED_BY(worker_mutex) = false;
// The process that launched the worker. A forked child inherits the library's state but neither
// the worker thread nor the camera, so its exit has nothing to release.
std::atomic<pid_t> worker_process{0};
constexpr std::chrono::seconds kPreviousWorkerTimeout{5};

void set_worker_state(WorkerState state) {
  MutexLock lock(worker_mutex);
  worker_state = state;
  // A worker that opens again after the camera left starts a connection of its own.
  if (state == WorkerState::kStreaming || state == WorkerState::kOpening) {
    worker_streamed = state == WorkerState::kStreaming;
  }
  worker_changed.notify_all();
}

// On the threads the library runs callbacks on, or inside a callback of the caller's: a start or a
// wait for the worker from here could wait for itself.
bool in_a_callback() { return on_library_thread || in_callback > 0; }

// Protects nothing but the poll's wait: quorva_stopStreamming notifies under it, so a stop that comes
// between the worker's test of closing_streaming and its wait still wakes it.
Mutex poll_mutex;
ConditionVariable &poll_wake = *new ConditionVariable;
constexpr std::chrono::seconds kPollPeriod{1};

void wake_poll() {
  MutexLock lock(poll_mutex);
  poll_wake.notify_all();
}

// One poll period, measured on the steady clock (a signal neither shortens nor lengthens it); a
// stop request ends it early, and so does the loss of the camera.
void wait_poll_period() {
  const auto deadline = std::chrono::steady_clock::now() + kPollPeriod;
  MutexLock lock(poll_mutex);
  while (!closing_streaming.load() && !camera_gone.load() && poll_wake.wait_until(lock, deadline)) {}
}

// True while a worker thread exists that has not finished.
bool worker_alive() TARQEN_REQUIRES(worker_mutex) {
  return worker_state != WorkerState::kIdle && worker_state != WorkerState::kEnded;
}

enum class StartStep { kLaunch, kWait, kRefused };

// The one place that decides a start, from the worker's state; both refusals are said here.
// `queued`: the caller has waited for the previous worker; `waited_out`: that wait timed out.
StartStep start_gate(bool queued, bool waited_out) TARQEN_REQUIRES(worker_mutex) {
  const char *refusal = nullptr;
  if (exit_began) {
    refusal = "the process is exiting; not started";
  } else if (in_a_callback()) {
    refusal = "cannot start from a frame, status or progress callback; not started";
  } else if (start_waiting && !queued) {
    // Another caller's start takes the next connection.
    refusal = "already streaming; stop it first";
  } else if (!worker_alive()) {
    return StartStep::kLaunch;
  } else if (waited_out) {
    refusal = "the previous connection has not ended; not started";
  } else if (worker_state == WorkerState::kClosing || closing_streaming.load()) {
    return StartStep::kWait;
  } else {
    refusal = "already streaming; stop it first";
  }
  std::fprintf(stderr, "quorva_startStreamming: %s\n", refusal);
  return StartStep::kRefused;
}

// Reclaims a worker that has finished. Called with worker_mutex held: the worker takes that mutex
// for the last time before it returns, so the join never waits for the caller.
void join_finished_worker() TARQEN_REQUIRES(worker_mutex) {
  if (worker_state == WorkerState::kEnded) {
    pthread_join(worker_thread, nullptr);
    worker_state = WorkerState::kIdle;
  }
}

// libuvc 0.0.6 claims the streaming interface, detaching its kernel driver, as soon as a frame size
// matches in negotiation, but releases it only when a stream that started is stopped: uvc_close
// releases the control interface alone. After a negotiation or a start that failed, the streaming
// interfaces are released and their driver attached again here, or the system's own video device
// stays gone until the camera is replugged. A release that finds nothing claimed does nothing.
void give_back_streaming_interfaces(uvc_device_handle_t *devh) {
  libusb_device_handle *usb = uvc_get_libusb_handle(devh);
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(usb), &config) != 0) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface_descriptor &alt = config->interface[i].altsetting[0];
    // Video class (14), video streaming subclass (2).
    if (alt.bInterfaceClass == 14 && alt.bInterfaceSubClass == 2 &&
        libusb_release_interface(usb, alt.bInterfaceNumber) == 0)
      libusb_attach_kernel_driver(usb, alt.bInterfaceNumber);
  }
  libusb_free_config_descriptor(config);
}

// Starts a worker thread unless the gate refuses; false only when the thread could not be created.
bool start_worker(uvc_frame_callback_t *frame_cb) TARQEN_EXCLUDES(worker_mutex) {
  MutexLock lock(worker_mutex);
  StartStep step = start_gate(false, false);
  if (step == StartStep::kWait) {
    // A stop was asked for: let that worker finish, so two never share devh. It takes well under a
    // second; one still running long after that is stuck (in libuvc, or in a status callback), and
    // the caller is better told than held. A stop asked for meanwhile cancels this start.
    start_waiting = true;
    const uint64_t stops = stop_requests;
    const auto deadline = std::chrono::steady_clock::now() + kPreviousWorkerTimeout;
    while (worker_alive() && stop_requests == stops && worker_changed.wait_until(lock, deadline)) {}
    start_waiting = false;
    worker_changed.notify_all();
    if (stop_requests != stops) return true;
    step = start_gate(true, worker_alive());
  }
  if (step != StartStep::kLaunch) return true;
  join_finished_worker();

  closing_streaming.store(false);
  worker_streamed = false;
  worker_process.store(getpid());
  // A POSIX thread rather than std::thread: the process may end while a worker still runs.
  if (pthread_create(&worker_thread, nullptr, streamming, reinterpret_cast<void *>(frame_cb)) != 0) {
    return false;
  }
  worker_state = WorkerState::kOpening;
  return true;
}

// Waits until no worker runs and no start waits; reclaims the finished worker.
bool wait_worker_ended(std::chrono::milliseconds timeout) TARQEN_EXCLUDES(worker_mutex) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(worker_mutex);
  while ((worker_alive() || start_waiting) && worker_changed.wait_until(lock, deadline)) {}
  const bool ended = !worker_alive() && !start_waiting;
  if (ended) join_finished_worker();
  return ended;
}

// ---- Process exit ----

constexpr std::chrono::seconds kExitTimeout{2};

// Registered with atexit by the first start: a program that ends (returns from main, calls exit)
// while a connection runs gets the camera released, so that the system's driver has it back. It
// never holds the exit for longer than kExitTimeout, and gives up at once on the library's own
// threads, where the worker it would wait for is the caller, or waits for it (the frame thread).
void release_camera_at_exit() noexcept {
  // Before any lock: in a forked child another thread of the parent may have held one at the fork.
  if (worker_process.load() != getpid()) return;
  guarded("tarqen_cam at exit", [] {
    {
      MutexLock lock(worker_mutex);
      exit_began = true;
      if (!worker_alive()) return;
    }
    if (in_a_callback()) {
      std::fputs("tarqen_cam: exit from a frame or status callback cannot wait for the camera to be released\n",
                 stderr);
      return;
    }
    quorva_stopStreamming();
    if (!wait_worker_ended(kExitTimeout)) {
      std::fputs("tarqen_cam: the camera was not released within 2 seconds of exit\n", stderr);
    }
  });
}

// Taken by each connection when it has opened the camera.
std::atomic<bool> control_only{false};

// The status poll, once a period, until a stop is asked for or the camera is gone.
void poll_until_stopped() {
  while (!closing_streaming.load() && !camera_gone.load()) {
    wait_poll_period();
    deliver(query_status());
  }
}

// Waits for the operations still using the handle, then closes it.
void close_connection(UvcHandle &handle) {
  retire_handle();
  handle.reset();
  progress("Device closed");
}

// What the worker carries from one connection to the next while it follows a camera that leaves
// and comes back.
struct Follow {
  bool lost = false;  // the loss was reported and the return not yet
};

// How a connection ended.
enum class Ending {
  kDone,        // stopped, refused, or the camera was never found
  kCameraLeft,  // the camera left the bus: libusb answered NO_DEVICE
};

// Said once per absence: a camera that leaves again while it is being opened after a return has not
// been back yet.
void report_loss(Follow &follow) {
  if (follow.lost) return;
  follow.lost = true;
  progress("Camera disconnected");
  notify_connection(QUORVA_CAMERA_LOST);
}

void report_return(Follow &follow) {
  if (!follow.lost) return;
  follow.lost = false;
  progress("Camera reconnected");
  notify_connection(QUORVA_CAMERA_BACK);
}

// A step of the connection failed; NO_DEVICE means the camera left while the step ran.
Ending failed_step(uvc_error_t error, const char *step, Follow &follow) {
  last_connection_error.store(error);
  set_worker_state(WorkerState::kClosing);
  uvc_perror(error, step);
  if (error != UVC_ERROR_NO_DEVICE) return Ending::kDone;
  // Operations on other threads must not use the handle any more, and the callback sees it gone.
  camera_gone.store(true);
  report_loss(follow);
  return Ending::kCameraLeft;
}

// Steps from the open (which `opened` tells the outcome of) to the handle's close; the handle is
// published in devh for this time.
Ending run_connection(uvc_device_t *dev, uvc_error_t opened, UvcHandle &handle, UsbEvents &events,
                      uvc_frame_callback_t *frame_cb, Follow &follow) {
  if (opened != UVC_SUCCESS) {
    explain_open_refusal(opened, dev);
    return failed_step(opened, "uvc_open", follow);
  }
  publish_handle(handle.get());
  progress("Device opened");

  if (control_only.load()) {
    // Without a negotiation libuvc claims nothing beyond the control interface, which its close
    // gives back.
    last_connection_error.store(UVC_SUCCESS);
    set_worker_state(WorkerState::kStreaming);
    report_return(follow);
    poll_until_stopped();
    set_worker_state(WorkerState::kClosing);
    const bool lost = camera_gone.load();
    if (lost) report_loss(follow);
    close_connection(handle);
    return lost ? Ending::kCameraLeft : Ending::kDone;
  }

  Ending ending = Ending::kDone;
  // libuvc leaves the block unwritten when no frame size matches, and it is printed regardless.
  uvc_stream_ctrl_t ctrl;
  std::memset(&ctrl, 0, sizeof ctrl);
  const StreamSettings settings = stream_settings();
  const uvc_error_t negotiated =
      uvc_get_stream_ctrl_format_size(handle.get(), &ctrl, static_cast<enum uvc_frame_format>(settings.format),
                                      settings.width, settings.height, settings.fps);
  show_stream_ctrl(ctrl);
  if (negotiated != UVC_SUCCESS) {
    ending = failed_step(negotiated, "get_mode", follow);
    give_back_streaming_interfaces(handle.get());
  } else {
    // Without a callback libuvc keeps frames for uvc_stream_get_frame, which nobody calls; there is
    // nothing to route then.
    FrameRoute route{frame_cb};
    const uvc_error_t started =
        uvc_start_streaming(handle.get(), &ctrl, frame_cb != nullptr ? route_frame : nullptr, &route, 0);
    if (started != UVC_SUCCESS) {
      ending = failed_step(started, "start_streaming", follow);
      give_back_streaming_interfaces(handle.get());
    } else {
      progress("Streaming...");
      last_connection_error.store(UVC_SUCCESS);
      set_worker_state(WorkerState::kStreaming);
      report_return(follow);
      poll_until_stopped();
      set_worker_state(WorkerState::kClosing);
      // After a loss the teardown below is the one a stop makes, on a camera that answers nothing,
      // once libusb has completed the stream's transfers: the loss may be met at the very moment
      // of the unplug, before libusb has seen it.
      if (camera_gone.load()) {
        ending = Ending::kCameraLeft;
        report_loss(follow);
        events.await_departure();
      }
      // Without any lock of ours: this joins libuvc's frame thread, whose callback may be inside a
      // control operation that needs the handle lease.
      uvc_stop_streaming(handle.get());
      progress("Done streaming.");
    }
  }
  close_connection(handle);
  return ending;
}

// Looks for the camera once a period until it is on the bus or a stop is asked for.
uvc_error_t wait_for_camera(uvc_context_t *ctx, UvcDevice &dev) {
  for (;;) {
    wait_poll_period();
    if (closing_streaming.load()) return UVC_ERROR_NO_DEVICE;
    std::string refusal;
    const uvc_error_t found = find_camera(ctx, dev, refusal);
    if (found == UVC_SUCCESS) return found;
  }
}

// Looks once a period until the camera another program holds is free and opens it into `handle`,
// taking it anew from the bus each time (it may have left and come back meanwhile, or be away: then
// it is waited for as an absent one). Returns the open's result, or nothing when a stop ended the
// wait.
std::optional<uvc_error_t> wait_until_free(uvc_context_t *ctx, UvcDevice &dev, UvcHandle &handle) {
  for (;;) {
    wait_poll_period();
    if (closing_streaming.load()) return std::nullopt;
    dev.reset();
    std::string refusal;
    if (find_camera(ctx, dev, refusal) != UVC_SUCCESS || held_by_another_program(dev.get())) continue;
    const uvc_error_t opened = uvc_open(dev.get(), handle.out());
    // Taken or gone again between the look and the open.
    if (opened != UVC_ERROR_BUSY && opened != UVC_ERROR_NO_DEVICE) return opened;
  }
}

// One context, from uvc_init to uvc_exit, with at most one connection in it.
Ending run_context(uvc_frame_callback_t *frame_cb, Follow &follow) {
  // A fresh context per connection: libuvc 0.0.6 cannot stream twice in one. Its libusb context is
  // the connection's own, whose events the library handles.
  UsbEvents events;
  UvcContext ctx;
  uvc_error_t inited = static_cast<uvc_error_t>(events.start());
  if (inited == UVC_SUCCESS) inited = uvc_init(ctx.out(), events.get());
  if (inited != UVC_SUCCESS) {
    last_connection_error.store(inited);
    set_worker_state(WorkerState::kClosing);
    uvc_perror(inited, "uvc_init");
    return Ending::kDone;
  }
  progress("UVC initialized");
  Ending ending = Ending::kDone;
  {
    UvcDevice dev;
    std::string refusal;
    uvc_error_t found = find_camera(ctx.get(), dev, refusal);
    const bool absence_waited_for = found != UVC_SUCCESS && found != UVC_ERROR_INVALID_PARAM && reconnect_wanted.load();
    if (absence_waited_for && !closing_streaming.load()) {
      if (!follow.lost) progress("Waiting for the camera");
      found = wait_for_camera(ctx.get(), dev);
    }
    if (found != UVC_SUCCESS) {
      last_connection_error.store(found);
      set_worker_state(WorkerState::kClosing);
      // Only a stop ends the wait, or comes before it began, and that is no failure.
      if (!absence_waited_for) {
        if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
        uvc_perror(found, "uvc_find_device");
      }
    } else {
      progress("Device found");
      UvcHandle handle;
      std::optional<uvc_error_t> opened = uvc_open(dev.get(), handle.out());
      // With reconnecting on, a camera another program holds is waited for as an absent one: it
      // becomes free when that program ends or lets go.
      if (*opened == UVC_ERROR_BUSY && reconnect_wanted.load() && !closing_streaming.load()) {
        progress("Waiting for the camera (in use by another program)");
        opened = wait_until_free(ctx.get(), dev, handle);
      }
      if (opened) {
        ending = run_connection(dev.get(), *opened, handle, events, frame_cb, follow);
      } else {
        // Only a stop ends the wait, and that is no failure.
        last_connection_error.store(UVC_ERROR_BUSY);
        set_worker_state(WorkerState::kClosing);
      }
    }
  }
  ctx.reset();
  events.stop();
  progress("UVC exited");
  return ending;
}

void run_worker(uvc_frame_callback_t *frame_cb) {
  Follow follow;
  while (run_context(frame_cb, follow) == Ending::kCameraLeft && reconnect_wanted.load() && !closing_streaming.load()) {
    set_worker_state(WorkerState::kOpening);
  }
}

// ---- Format list copy ----

// A deep copy of libuvc's format list, laid out with utlist's conventions (head->prev is the tail,
// tail->next is null) so that code walking libuvc's own lists walks it the same way.
struct FormatList {
  std::vector<uvc_format_desc_t> formats;
  std::vector<uvc_frame_desc_t> frames;
  std::vector<std::vector<uint32_t>> intervals;  // one per frame, zero-terminated when present
};

template <typename T>
void link_list(T *first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    first[i].prev = i == 0 ? &first[count - 1] : &first[i - 1];
    first[i].next = i + 1 < count ? &first[i + 1] : nullptr;
  }
}

std::unique_ptr<FormatList> copy_format_list(const uvc_format_desc_t *head) {
  auto copy = std::make_unique<FormatList>();
  std::vector<std::size_t> first_frame;
  for (const uvc_format_desc_t *format = head; format != nullptr; format = format->next) {
    first_frame.push_back(copy->frames.size());
    copy->formats.push_back(*format);
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      copy->frames.push_back(*frame);
      std::vector<uint32_t> intervals;
      if (frame->intervals != nullptr) {
        for (const uint32_t *interval = frame->intervals; *interval != 0; ++interval) {
          intervals.push_back(*interval);
        }
        intervals.push_back(0);
      }
      copy->intervals.push_back(std::move(intervals));
    }
  }
  if (copy->formats.empty()) return nullptr;
  first_frame.push_back(copy->frames.size());

  // Pointers are fixed only now that no vector grows any more.
  link_list(copy->formats.data(), copy->formats.size());
  for (std::size_t f = 0; f < copy->formats.size(); ++f) {
    uvc_format_desc_t &format = copy->formats[f];
    // The streaming interface belongs to the handle, which is closed by the time the caller reads.
    format.parent = nullptr;
    const std::size_t begin = first_frame[f];
    const std::size_t count = first_frame[f + 1] - begin;
    format.frame_descs = count == 0 ? nullptr : &copy->frames[begin];
    if (count != 0) link_list(&copy->frames[begin], count);
    for (std::size_t i = begin; i < begin + count; ++i) {
      copy->frames[i].parent = &format;
      copy->frames[i].intervals = copy->intervals[i].empty() ? nullptr : copy->intervals[i].data();
    }
  }
  return copy;
}

// Protects format_copy, the list handed out by the last quorva_getStreamFormat.
Mutex format_mutex;
// Never destroyed: a program's static destructor may still read the list it was handed.
std::unique_ptr<FormatList> &format_copy TARQEN_GUARDED_BY(format_mutex) = *new std::unique_ptr<FormatList>;

std::unique_ptr<FormatList> read_format_list() {
  UvcContext ctx;
  const uvc_error_t inited = uvc_init(ctx.out(), nullptr);
  last_connection_error.store(inited);
  if (inited != UVC_SUCCESS) {
    uvc_perror(inited, "uvc_init");
    return nullptr;
  }
  UvcDevice dev;
  std::string refusal;
  const uvc_error_t found = find_camera(ctx.get(), dev, refusal);
  last_connection_error.store(found);
  if (found != UVC_SUCCESS) {
    if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
    uvc_perror(found, "uvc_find_device");
    return nullptr;
  }
  UvcHandle handle;
  const uvc_error_t opened = uvc_open(dev.get(), handle.out());
  last_connection_error.store(opened);
  if (opened != UVC_SUCCESS) return nullptr;
  return copy_format_list(uvc_get_format_descs(handle.get()));
}

// ---- Standard controls ----

std::optional<enum uvc_req_code> request_for(int kind) {
  switch (kind) {
    case QUORVA_QUERY_DEFAULT: return UVC_GET_DEF;
    case QUORVA_QUERY_MAXIMUM: return UVC_GET_MAX;
    case QUORVA_QUERY_MINIMUM: return UVC_GET_MIN;
    case QUORVA_QUERY_CURRENT: return UVC_GET_CUR;
    default: return std::nullopt;
  }
}

using PropertyReader = bool (*)(uvc_device_handle_t *, enum uvc_req_code, int16_t *);

// A 16-bit control, read into libuvc's own type; an unsigned value above 32767 reads back negative
// through the int16_t output, as callers expect.
template <typename T, uvc_error_t (*Get)(uvc_device_handle_t *, T *, enum uvc_req_code)>
bool read_word(uvc_device_handle_t *handle, enum uvc_req_code req, int16_t *out) {
  T value{};
  const uvc_error_t result = Get(handle, &value, req);
  note_result(result);
  if (result != UVC_SUCCESS) return false;
  *out = static_cast<int16_t>(value);
  return true;
}

// A one-byte on/off control, reported as 0 or 1.
template <uvc_error_t (*Get)(uvc_device_handle_t *, uint8_t *, enum uvc_req_code)>
bool read_flag(uvc_device_handle_t *handle, enum uvc_req_code req, int16_t *out) {
  uint8_t value = 0;
  const uvc_error_t result = Get(handle, &value, req);
  note_result(result);
  if (result != UVC_SUCCESS) return false;
  *out = value != 0 ? 1 : 0;
  return true;
}

// The power-line frequency mode, raw (0 disabled, 1 50 Hz, 2 60 Hz).
bool read_frequency(uvc_device_handle_t *handle, enum uvc_req_code req, int16_t *out) {
  uint8_t value = 0;
  const uvc_error_t result = uvc_get_power_line_frequency(handle, &value, req);
  note_result(result);
  if (result != UVC_SUCCESS) return false;
  *out = value;
  return true;
}

struct Property {
  const char *name;
  PropertyReader read;
};

// Matched in this order, exactly and case-sensitively.
constexpr Property kProperties[] = {
    {"getBrightness", read_word<int16_t, uvc_get_brightness>},
    {"getContrast", read_word<uint16_t, uvc_get_contrast>},
    {"getGamma", read_word<uint16_t, uvc_get_gamma>},
    {"getHue", read_word<int16_t, uvc_get_hue>},
    {"getSaturation", read_word<uint16_t, uvc_get_saturation>},
    {"getSharpness", read_word<uint16_t, uvc_get_sharpness>},
    {"getWhiteBalance", read_word<uint16_t, uvc_get_white_balance_temperature>},
    {"getAutoWhiteBalance", read_flag<uvc_get_white_balance_temperature_auto>},
    {"getFocus", read_flag<uvc_get_focus_auto>},
    {"getFocusValue", read_word<uint16_t, uvc_get_focus_abs>},
    {"getFrequency", read_frequency},
};

// The reader behind every getter; true when the camera answered and *out was written.
bool read_property(const char *name, int16_t *out, int kind) {
  const std::optional<enum uvc_req_code> req = request_for(kind);
  if (!req || name == nullptr || out == nullptr) return false;
  for (const Property &property : kProperties) {
    if (std::strcmp(name, property.name) != 0) continue;
    HandleLease lease;
    return lease && property.read(lease.get(), *req, out);
  }
  return false;
}

// The body of a one-request setter; `entry` names it if something throws.
template <typename T>
void set_control(const char *entry, uvc_error_t (*set)(uvc_device_handle_t *, T), T value) noexcept {
  guarded(entry, [set, value] {
    HandleLease lease;
    if (lease) note_result(set(lease.get(), value));
  });
}

}  // namespace

// ---- State and stream settings ----

void quorva_setStatusCallback(StatusCallback cb) { status_cb.store(cb); }

void quorva_setStreamFormat(int format, int width, int height, int fps) {
  MutexLock lock(settings_mutex);
  cache_frame_format = format;
  cache_width = width;
  cache_height = height;
  cache_fps = fps;
}

// ---- Connection and streaming ----

const uvc_format_desc_t *quorva_getStreamFormat(void) {
  const uvc_format_desc_t *result = nullptr;
  guarded("quorva_getStreamFormat", [&result] {
    MutexLock lock(format_mutex);
    format_copy.reset();
    format_copy = read_format_list();
    if (format_copy) result = format_copy->formats.data();
  });
  return result;
}

void quorva_startStreamming(uvc_frame_callback_t *frame_cb) {
  [[maybe_unused]] static const bool exit_handler_registered = std::atexit(release_camera_at_exit) == 0;
  bool created = true;
  guarded("quorva_startStreamming", [frame_cb, &created] { created = start_worker(frame_cb); });
  if (!created) {
    progress("Create pthread error!");
    std::exit(1);
  }
}

void quorva_stopStreamming(void) {
  {
    MutexLock lock(worker_mutex);
    closing_streaming.store(true);
    ++stop_requests;
    worker_changed.notify_all();
  }
  MutexLock lock(poll_mutex);
  poll_wake.notify_all();
}

bool quorva_waitStreammingEnded(uint32_t timeout_ms) {
  bool ended = false;
  if (in_a_callback()) return false;
  guarded("quorva_waitStreammingEnded",
          [timeout_ms, &ended] { ended = wait_worker_ended(std::chrono::milliseconds(timeout_ms)); });
  return ended;
}

bool quorva_waitStreammingStarted(uint32_t timeout_ms) {
  bool started = false;
  guarded("quorva_waitStreammingStarted", [timeout_ms, &started] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    MutexLock lock(worker_mutex);
    // While a start waits for the previous worker, the state is that worker's, not the next one's.
    while ((worker_state == WorkerState::kOpening || start_waiting) && worker_changed.wait_until(lock, deadline)) {}
    const bool after_streaming =
        (worker_state == WorkerState::kClosing || worker_state == WorkerState::kEnded) && worker_streamed;
    started = !start_waiting && (worker_state == WorkerState::kStreaming || after_streaming);
  });
  return started;
}

void quorva_setProgressCallback(void (*cb)(const char *line)) { progress_cb.store(cb); }

bool quorva_setDiagnostics(enum QuorvaDiagnostics route) {
  switch (route) {
    case QUORVA_DIAGNOSTICS_STDERR:
    case QUORVA_DIAGNOSTICS_PROGRESS:
    case QUORVA_DIAGNOSTICS_NONE: diagnostics_route.store(route); return true;
  }
  return false;
}

void quorva_setControlOnly(bool on) { control_only.store(on); }

void quorva_setReconnect(bool on) { reconnect_wanted.store(on); }

void quorva_setConnectionCallback(void (*cb)(enum QuorvaConnectionEvent event)) { connection_cb.store(cb); }

bool quorva_cameraConnected(void) { return devh.load() != nullptr && !camera_gone.load(); }

bool quorva_selectDevice(const char *choice_text) {
  bool chosen = false;
  guarded("quorva_selectDevice", [choice_text, &chosen] {
    std::string why;
    std::optional<DeviceChoice> choice = parse_choice(choice_text, why);
    if (!choice) {
      std::fprintf(stderr, "quorva_selectDevice: %s\n", why.c_str());
      return;
    }
    MutexLock lock(choice_mutex);
    called_choice = choice->empty() ? std::nullopt : std::move(choice);
    chosen = true;
  });
  return chosen;
}

int quorva_listDevices(QuorvaDeviceInfo *out, int capacity) {
  int count = -1;
  guarded("quorva_listDevices", [out, capacity, &count] {
    std::string why;
    const DeviceChoice choice = choice_in_effect(why).value_or(DeviceChoice{});
    const std::optional<std::vector<AttachedCamera>> cameras = attached_cameras(choice.vendor(), choice.product());
    if (!cameras) return;
    // Cut to the field's size: a string the camera sends is not NUL-terminated text of ours.
    auto copy = [](char *to, std::size_t size, const std::string &from) {
      std::snprintf(to, size, "%s", from.c_str());
    };
    for (std::size_t i = 0; i < cameras->size() && out != nullptr && static_cast<int>(i) < capacity; ++i) {
      const AttachedCamera &camera = (*cameras)[i];
      QuorvaDeviceInfo &info = out[i];
      std::memset(&info, 0, sizeof info);
      copy(info.port, sizeof info.port, camera.port);
      info.bus = camera.bus;
      info.address = camera.address;
      info.vendor_id = camera.vendor;
      info.product_id = camera.product;
      copy(info.serial, sizeof info.serial, camera.serial);
      copy(info.product, sizeof info.product, camera.product_name);
    }
    count = static_cast<int>(cameras->size());
  });
  return count;
}

uvc_error_t quorva_lastConnectionError(void) { return static_cast<uvc_error_t>(last_connection_error.load()); }

void *streamming(void *frame_cb) {
  on_library_thread = true;
  guarded("streamming", [frame_cb] { run_worker(reinterpret_cast<uvc_frame_callback_t *>(frame_cb)); });
  set_worker_state(WorkerState::kEnded);
  return nullptr;
}

// ---- Vendor commands and status ----

void quorva_startFocus(void) {
  guarded("quorva_startFocus", [] { send_command(kFocusTrigger); });
}

void quorva_setAutoExposureLock(bool lock) {
  self_cache_AE_isLock.store(lock);
  guarded("quorva_setAutoExposureLock", [lock] {
    auto command = kExposureLockCommand;
    command[kExposureLockState] = lock ? kExposureLocked : kExposureUnlocked;
    send_command(command);
  });
}

void quorva_getAutoExposureLock(bool *locked) {
  if (locked != nullptr) *locked = self_cache_AE_isLock.load();
}

void quorva_setExposure(int16_t ev) {
  guarded("quorva_setExposure", [ev] {
    HandleLease lease;
    if (!lease) return;
    MutexLock lock(vendor_mutex);
    auto command = kExposureCommand;
    command[kExposureValue] = static_cast<uint8_t>(ev & 0xFF);
    set_raw(lease.get(), kUnitExchanges, kSelectorStatusRequest, command.data(), command.size());
  });
}

void quorva_getExposure(int16_t *out, int kind) {
  guarded("quorva_getExposure", [out, kind] {
    if (out == nullptr) return;
    // The camera reports only the current value; its limits are fixed.
    switch (kind) {
      case QUORVA_QUERY_DEFAULT: *out = 7; return;
      case QUORVA_QUERY_MAXIMUM: *out = 15; return;
      case QUORVA_QUERY_MINIMUM: *out = 1; return;
      case QUORVA_QUERY_CURRENT: {
        deliver(query_status());
        MutexLock lock(vendor_mutex);
        if (ev_reported) *out = cache_ev;
        return;
      }
      default: return;
    }
  });
}

void quorva_getFirmwareVersion(uint8_t out[8]) {
  if (out == nullptr) return;
  uint8_t reply[kFirmwareSize] = {};
  guarded("quorva_getFirmwareVersion", [&reply] {
    HandleLease lease;
    if (!lease) return;
    MutexLock lock(vendor_mutex);
    auto request = kFirmwareRequest;
    if (!set_raw(lease.get(), kUnitExchanges, kSelectorFirmwareRequest, request.data(), request.size()) ||
        !get_raw(lease.get(), kUnitExchanges, kSelectorFirmwareReply, reply, sizeof reply)) {
      std::memset(reply, 0, sizeof reply);
    }
  });
  std::memcpy(out, reply, sizeof reply);
}

void quorva_Retrieve_all_xu(void) {
  guarded("quorva_Retrieve_all_xu", [] { deliver(query_status()); });
}

// ---- Standard picture controls ----

void quorva_getUVCProperty(const char *name, int16_t *out, int kind) {
  guarded("quorva_getUVCProperty", [name, out, kind] { read_property(name, out, kind); });
}

void quorva_setBrightness(int16_t value) { set_control("quorva_setBrightness", uvc_set_brightness, value); }
void quorva_getBrightness(int16_t *out, int kind) { quorva_getUVCProperty("getBrightness", out, kind); }

void quorva_setContrast(uint16_t value) { set_control("quorva_setContrast", uvc_set_contrast, value); }
void quorva_getContrast(int16_t *out, int kind) { quorva_getUVCProperty("getContrast", out, kind); }

void quorva_setGamma(uint16_t value) { set_control("quorva_setGamma", uvc_set_gamma, value); }
void quorva_getGamma(int16_t *out, int kind) { quorva_getUVCProperty("getGamma", out, kind); }

void quorva_setHue(int16_t value) { set_control("quorva_setHue", uvc_set_hue, value); }
void quorva_getHue(int16_t *out, int kind) { quorva_getUVCProperty("getHue", out, kind); }

void quorva_setSaturation(uint16_t value) { set_control("quorva_setSaturation", uvc_set_saturation, value); }
void quorva_getSaturation(int16_t *out, int kind) { quorva_getUVCProperty("getSaturation", out, kind); }

void quorva_setSharpness(uint16_t value) { set_control("quorva_setSharpness", uvc_set_sharpness, value); }
void quorva_getSharpness(int16_t *out, int kind) { quorva_getUVCProperty("getSharpness", out, kind); }

void quorva_setWhiteBalance(uint16_t kelvin) {
  set_control("quorva_setWhiteBalance", uvc_set_white_balance_temperature, kelvin);
}
void quorva_getWhiteBalance(int16_t *out, int kind) { quorva_getUVCProperty("getWhiteBalance", out, kind); }

void quorva_setAutoWhiteBalance(uint8_t mode) {
  set_control("quorva_setAutoWhiteBalance", uvc_set_white_balance_temperature_auto, mode);
}
void quorva_getAutoWhiteBalance(bool *on, int kind) {
  guarded("quorva_getAutoWhiteBalance", [on, kind] {
    if (on == nullptr) return;
    int16_t value = 0;
    if (read_property("getAutoWhiteBalance", &value, kind)) *on = value != 0;
  });
}

void quorva_setFocus(uint8_t manual, uint16_t position) {
  guarded("quorva_setFocus", [manual, position] {
    // Both requests go through the one handle this lease holds.
    HandleLease lease;
    if (!lease) return;
    if (manual != 0) {
      note_result(uvc_set_focus_auto(lease.get(), 0));
      if (!camera_gone.load()) note_result(uvc_set_focus_abs(lease.get(), position));
    } else {
      note_result(uvc_set_focus_auto(lease.get(), 1));
    }
  });
}
void quorva_getFocus(bool *manual, int kind) {
  guarded("quorva_getFocus", [manual, kind] {
    if (manual == nullptr) return;
    int16_t automatic = 0;
    if (read_property("getFocus", &automatic, kind)) *manual = automatic == 0;
  });
}
void quorva_getFocusValue(int16_t *out, int kind) { quorva_getUVCProperty("getFocusValue", out, kind); }

void quorva_setFrequency(int mode) {
  // Only the raw modes 0 (disabled) and 1 (50 Hz) are offered.
  if (mode != 0 && mode != 1) return;
  set_control("quorva_setFrequency", uvc_set_power_line_frequency, static_cast<uint8_t>(mode));
}
void quorva_getFrequency(int *mode, int kind) {
  guarded("quorva_getFrequency", [mode, kind] {
    if (mode == nullptr) return;
    int16_t value = 0;
    if (read_property("getFrequency", &value, kind) && (value == 0 || value == 1)) *mode = value;
  });
}

// ---- The function record ----

void init_Quorva(QuorvaApi *api) {
  if (api == nullptr) return;
  api->getStreamFormat = quorva_getStreamFormat;
  api->setStreamFormat = quorva_setStreamFormat;
  api->startStreamming = quorva_startStreamming;
  api->stopStreamming = quorva_stopStreamming;
  api->setStatusCallback = quorva_setStatusCallback;
  api->startFocus = quorva_startFocus;
  api->setBrightness = quorva_setBrightness;
  api->getBrightness = quorva_getBrightness;
  api->setContrast = quorva_setContrast;
  api->getContrast = quorva_getContrast;
  api->setGamma = quorva_setGamma;
  api->getGamma = quorva_getGamma;
  api->setHue = quorva_setHue;
  api->getHue = quorva_getHue;
  api->setSaturation = quorva_setSaturation;
  api->getSaturation = quorva_getSaturation;
  api->setSharpness = quorva_setSharpness;
  api->getSharpness = quorva_getSharpness;
  api->setWhiteBalance = quorva_setWhiteBalance;
  api->getWhiteBalance = quorva_getWhiteBalance;
  api->setAutoWhiteBalance = quorva_setAutoWhiteBalance;
  api->getAutoWhiteBalance = quorva_getAutoWhiteBalance;
  api->setFocus = quorva_setFocus;
  api->getFocus = quorva_getFocus;
  api->getFocusValue = quorva_getFocusValue;
  api->setAutoExposureLock = quorva_setAutoExposureLock;
  api->getAutoExposureLock = quorva_getAutoExposureLock;
  api->setExposure = quorva_setExposure;
  api->getExposure = quorva_getExposure;
  api->setFrequency = quorva_setFrequency;
  api->getFrequency = quorva_getFrequency;
  api->getFirmwareVersion = quorva_getFirmwareVersion;
}
