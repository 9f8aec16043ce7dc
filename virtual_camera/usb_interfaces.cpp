// The interfaces: the kernel driver bound to each, claims (exclusive across processes), their
// release and alternate settings, which start and stop the stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "usb_state.h"

namespace tarqen_vcam::detail {
namespace {

// The kernel drivers' binding, brought up to date with the bus and the knob. USB lock held.
bool *bound_drivers(CameraSlot &c, const Settings &s) TARQEN_USB_LOCKED {
  const std::uint32_t generation = g_generation.load();
  if (!c.drivers_set || c.drivers_generation != generation || c.drivers_knob != s.kernel_driver) {
    c.drivers_set = true;
    c.drivers_generation = generation;
    c.drivers_knob = s.kernel_driver;
    c.driver_bound[0] = c.driver_bound[1] = s.kernel_driver;
  }
  return c.driver_bound;
}

void detach_driver(CameraSlot &c, const libusb_device *dev, int n) TARQEN_USB_LOCKED {
  c.driver_bound[n] = false;
  log_camera_line(dev->camera, "detach " + std::to_string(n));
  unplug_if_requested(usb());
}

void attach_driver(CameraSlot &c, const libusb_device *dev, int n) TARQEN_USB_LOCKED {
  c.driver_bound[n] = true;
  log_camera_line(dev->camera, "attach " + std::to_string(n));
  unplug_if_requested(usb());
}

// ---- Claims across processes ----
//
// Each process has a copy of the camera model of its own, but a claimed interface must be busy for
// every other process, as the kernel keeps it: an advisory lock on one file per camera and
// interface in the lock directory, taken with the first claim of this process and dropped with its
// last release (or by the kernel when the process ends). The camera alone too, so that two
// programs of the user's run on it as on one camera; with TARQEN_VCAM_LOCK_DIR=none each process
// keeps its claims to itself.

// The lock directory, made for this user alone. A directory that exists must be this user's and
// writable by nobody else, or another user could take or hold the locks.
bool lock_dir_ready(const std::string &dir) {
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

std::string lock_path(const Settings &s, int camera, int n) {
  return s.lock_dir + "/camera-" + camera_port_path(s, camera) + "-interface-" + std::to_string(n) + ".lock";
}

// Takes the lock of interface n of `camera`: 0, LIBUSB_ERROR_BUSY while another process holds it,
// LIBUSB_ERROR_IO when the lock file cannot be made. With `keep` false it is given back at once
// (a question whether another process holds it). USB lock held.
int take_lock(CameraSlot &c, const Settings &s, int camera, int n, bool keep) TARQEN_USB_LOCKED {
  if (s.lock_dir.empty() || c.lock_fd[n] >= 0) return 0;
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
bool held_elsewhere(CameraSlot &c, const Settings &s, const libusb_device *dev, int n) TARQEN_USB_LOCKED {
  return take_lock(c, s, dev->camera, n, false) == LIBUSB_ERROR_BUSY;
}

// The body `f(camera, bound, settings)` of a function on interface `n`, under the USB lock, after
// the checks each of them makes first: the camera still on the bus, an interface it has.
template <typename F>
int on_interface(libusb_device_handle *h, int n, F f) {
  return guarded([&] {
    const Settings s = settings();
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (gone(h->dev)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
    if (!valid_interface(n)) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    CameraSlot &c = slot(u, h->dev);
    return static_cast<int>(f(c, bound_drivers(c, s), s));
  });
}

}  // namespace

// This process's last claim of interface n ended.
void drop_claim(CameraSlot &c, int n) {
  c.claims[n] = nullptr;
  c.alt_setting[n] = 0;
  if (c.lock_fd[n] >= 0) close(c.lock_fd[n]);
  c.lock_fd[n] = -1;
}

void release_claims_of(libusb_device_handle *h, bool reattach) {
  CameraSlot &c = slot(usb(), h->dev);
  for (int n = 0; n < 2; ++n) {
    if (c.claims[n] != h) continue;
    drop_claim(c, n);
    if (reattach && (h->auto_detached & (1u << n)) && !gone(h->dev)) attach_driver(c, h->dev, n);
  }
  h->claimed = 0;
  h->auto_detached = 0;
}

}  // namespace tarqen_vcam::detail

using namespace tarqen_vcam::detail;

extern "C" {

// An interface another process holds is bound to that program's claim, not to a kernel driver:
// libusb reports no driver there and cannot detach it.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *h, int n) {
  return on_interface(h, n, [&](CameraSlot &c, const bool *bound, const Settings &s) TARQEN_USB_LOCKED {
    return bound[n] && !held_elsewhere(c, s, h->dev, n) ? 1 : 0;
  });
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *h, int n) {
  return on_interface(h, n, [&](CameraSlot &c, const bool *bound, const Settings &s) TARQEN_USB_LOCKED {
    if (!bound[n] || held_elsewhere(c, s, h->dev, n)) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    detach_driver(c, h->dev, n);
    return 0;
  });
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *h, int n) {
  return on_interface(h, n, [&](CameraSlot &c, const bool *bound, const Settings &s) TARQEN_USB_LOCKED {
    // A claimed interface belongs to the program (this one or another); with nothing detached (or
    // no driver at all) there is nothing to bind.
    if (c.claims[n] || held_elsewhere(c, s, h->dev, n)) return static_cast<int>(LIBUSB_ERROR_BUSY);
    if (bound[n] || !s.kernel_driver) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    attach_driver(c, h->dev, n);
    return 0;
  });
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *h, int enable) {
  return guarded([&] {
    MutexLock lock(g_usb_mutex);
    h->auto_detach = enable != 0;
    return 0;
  });
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int n) {
  return on_interface(h, n, [&](CameraSlot &c, const bool *bound, const Settings &s) TARQEN_USB_LOCKED {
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

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int n) {
  return guarded([&] {
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
    if (!valid_interface(n) || !(h->claimed & (1u << n))) return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
    h->claimed &= ~(1u << n);
    CameraSlot &c = slot(u, h->dev);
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

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int n, int alt) {
  return guarded([&] {
    Usb &u = usb();
    MutexLock lock(g_usb_mutex);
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

}  // extern "C"
