// Contexts, the device list and references, descriptors as libusb reads them, open and close,
// and the report at process exit of what a program did not give back (libusb's core.c and
// descriptor.c).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

#include "usb_state.h"

namespace tarqen_vcam::detail {

Mutex g_usb_mutex;

Usb &usb() {
  static Usb *u = new Usb;  // never destroyed: libuvc may still call in while the process exits
  return *u;
}

// Bumped when the camera leaves the bus; devices from before, and their handles, stay dead even
// after a replug. Atomic because requests check it without the USB state lock.
std::atomic<std::uint32_t> g_generation{0};
std::atomic<int> g_live_transfers{0};
// The process that last started libusb. A forked child inherits the USB state but holds the camera
// through its parent's descriptors only: its exit leaves the camera to the parent.
std::atomic<pid_t> g_usb_process{0};

libusb_context *resolve(libusb_context *ctx) { return ctx ? ctx : usb().default_ctx; }

}  // namespace tarqen_vcam::detail

using namespace tarqen_vcam::detail;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **out) {
  return guarded([&] {
    g_usb_process.store(getpid());
    load_environment();
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (!out && u.default_ctx) {
      ++u.default_refs;
      return 0;
    }
    auto *ctx = new libusb_context;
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

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  guarded([&] {
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (!ctx) {
      if (!u.default_ctx || --u.default_refs > 0) return 0;
      ctx = u.default_ctx;
      u.default_ctx = nullptr;
    }
    auto it = std::find(u.contexts.begin(), u.contexts.end(), ctx);
    if (it == u.contexts.end()) return 0;
    u.contexts.erase(it);

    int refs = 0;
    for (libusb_device *d : ctx->devices) refs += d->refs - 1;
    const std::size_t in_flight = ctx->pending.size() + ctx->ready.size();
    if (!ctx->handles.empty())
      std::fprintf(stderr, "tarqen_vcam: libusb_exit: %zu device handle(s) still open\n", ctx->handles.size());
    if (!ctx->known.empty())
      std::fprintf(stderr, "tarqen_vcam: libusb_exit: %zu transfer(s) not freed, %zu of them in flight\n",
                   ctx->known.size(), in_flight);
    if (refs > 0) std::fprintf(stderr, "tarqen_vcam: libusb_exit: %d device reference(s) not released\n", refs);

    for (TransferPriv *p : ctx->known) {
      p->state = TransferPriv::State::idle;
      p->ctx = nullptr;
    }
    for (libusb_device_handle *h : ctx->handles) {
      h->stream.stop();
      release_claims_of(h, false);
      delete h;
    }
    for (libusb_device *d : ctx->devices) delete d;
    delete ctx;
    return 0;
  });
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  try {
    const Settings s = settings();
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    ctx = resolve(ctx);
    if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device *> found;
    if (s.present && !s.env_error && u.plugged) {
      const std::uint32_t generation = g_generation.load();
      const int count = camera_count(s);
      for (int camera = 0; camera < count; ++camera) {
        const std::string serial = camera_serial(s, camera);
        libusb_device *dev = nullptr;
        for (libusb_device *d : ctx->devices)
          if (d->generation == generation && d->vendor == s.vendor_id && d->product == s.product_id &&
              d->camera == camera && d->serial == serial)
            dev = d;
        if (!dev) {
          // A new address at each return to the bus, as a host gives one at each enumeration.
          const auto address = static_cast<std::uint8_t>(
              2 + (generation * static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(camera)) % 120);
          dev = new libusb_device{ctx, 1, generation, s.vendor_id, s.product_id, address, camera, serial};
          ctx->devices.push_back(dev);
        }
        found.push_back(dev);
      }
    }
    auto **l = static_cast<libusb_device **>(std::calloc(found.size() + 1, sizeof(libusb_device *)));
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

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  guarded([&] {
    if (!dev) return 0;
    MutexLock lock(g_usb_mutex);
    if (dev->refs <= 1) {
      std::fprintf(stderr, "tarqen_vcam: libusb_unref_device on a device with no reference left\n");
      return 0;
    }
    --dev->refs;
    return 0;
  });
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  guarded([&] {
    MutexLock lock(g_usb_mutex);
    ++dev->refs;
    return 0;
  });
  return dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device **d = list; *d; ++d) libusb_unref_device(*d);
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) {
  fill_device_descriptor(desc, dev->vendor, dev->product);
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t index, libusb_config_descriptor **config) {
  return guarded([&] {
    if (!dev || !config) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    if (index != 0) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    *config = parse_config(config_bytes());
    return 0;
  });
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config) { free_config(config); }

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) { return 1; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return dev->address; }

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle) {
  return guarded([&] {
    const Settings s = settings();
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (gone(dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (s.faults.open) return static_cast<int>(LIBUSB_ERROR_ACCESS);
    auto *h = new libusb_device_handle{};
    h->dev = dev;
    h->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    h->event_source = h->event_fd >= 0;
    dev->ctx->handles.push_back(h);
    *handle = h;
    log_camera_line(dev->camera, "open");
    unplug_if_requested(u);
    unplug_after_open(u);
    return 0;
  });
}

void LIBUSB_CALL libusb_close(libusb_device_handle *h) {
  guarded([&] {
    if (!h) return 0;
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    libusb_context *ctx = h->dev->ctx;
    // As libusb does, wait for a callback of this handle that another thread runs now: libuvc frees
    // what the callback uses right after close returns. A callback closing its own handle goes on.
    while (ctx->dispatching == h && !holds_events_lock(ctx)) ctx->cv.wait(lock);
    drop_transfers_of(ctx, h);
    h->stream.stop();
    release_claims_of(h, true);
    ctx->handles.erase(std::find(ctx->handles.begin(), ctx->handles.end(), h));
    ++ctx->wake_seq;
    ctx->cv.notify_all();
    log_camera_line(h->dev->camera, "close");
    if (h->event_fd >= 0) close(h->event_fd);
    delete h;
    unplug_if_requested(u);
    return 0;
  });
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t index, unsigned char *data,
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

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *h) { return h->dev; }

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vendor_id,
                                                                  uint16_t product_id) {
  libusb_device **list = nullptr;
  if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
  libusb_device_handle *h = nullptr;
  for (libusb_device **d = list; *d; ++d)
    if ((*d)->vendor == vendor_id && (*d)->product == product_id) {
      if (libusb_open(*d, &h) != 0) h = nullptr;
      break;
    }
  libusb_free_device_list(list, 1);
  return h;
}

// The camera has one configuration, always set.
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *h, int *config) {
  if (gone(h->dev)) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *h, int config) {
  return guarded([&] {
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (config != 1) return static_cast<int>(config <= 0 ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_NOT_FOUND);
    // As Linux: the configuration cannot be set again while a program holds an interface.
    const CameraSlot &c = slot(u, h->dev);
    if (c.claims[0] || c.claims[1]) return static_cast<int>(LIBUSB_ERROR_BUSY);
    return 0;
  });
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device *dev, uint8_t value,
                                                      libusb_config_descriptor **config) {
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_config_descriptor(dev, 0, config);
}

// No endpoint of the camera ever halts; clearing a halt is a CLEAR_FEATURE the device accepts.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char endpoint) {
  if (gone(h->dev)) return LIBUSB_ERROR_NO_DEVICE;
  return endpoint == kStreamEndpoint || endpoint == kStatusEndpoint ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// A reset would re-enumerate the camera; the model has no such thing.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle *h) {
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
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (!u.plugged) return;
    int in_flight[kMaxCameras][2] = {};
    for (libusb_context *ctx : u.contexts) {
      auto count = [&](TransferPriv *p) {
        const libusb_transfer *t = xfer(p);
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
      const CameraSlot &c = u.cameras[camera];
      const bool checked_drivers = c.drivers_set && c.drivers_knob && c.drivers_generation == g_generation.load();
      // Which camera, when there are several.
      const std::string which = several_cameras(s) ? "camera " + camera_port_path(s, camera) + " " : "";
      for (int n = 0; n < 2; ++n) {
        std::string what;
        auto add = [&](const std::string &part) { what += (what.empty() ? "" : ", ") + part; };
        if (checked_drivers && !c.driver_bound[n]) add("detached from its kernel driver");
        if (c.claims[n] && !gone(c.claims[n]->dev)) add("claimed");
        if (in_flight[camera][n] > 0) add("with " + std::to_string(in_flight[camera][n]) + " transfer(s) in flight");
        if (!what.empty())
          std::fprintf(stderr, "tarqen_vcam: at exit: %sinterface %d left %s\n", which.c_str(), n, what.c_str());
      }
    }
  } catch (...) {}
}

}  // namespace
