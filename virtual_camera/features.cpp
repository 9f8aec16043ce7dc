// The rest of libusb-1.0's functions: its own helpers (error names and texts, version,
// capabilities, options), descriptors derived from the configuration, and the features this camera
// and this stand-in do not have (hotplug, BOS and USB 3 descriptors, streams, device memory,
// descriptors that become ready), which answer as libusb does for a device or platform without them.
// Exported so that no call of a program reaches the real libusb with the camera's structures.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vcam_internal.h"

using namespace tarqen_vcam::detail;

extern "C" {

const char *LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
  }
}

// libusb's English texts, indexed by -code; anything else is "Other error", as in libusb.
const char *LIBUSB_CALL libusb_strerror(int code) {
  static const char *const texts[] = {
      "Success",
      "Input/Output Error",
      "Invalid parameter",
      "Access denied (insufficient permissions)",
      "No such device (it may have been disconnected)",
      "Entity not found",
      "Resource busy",
      "Operation timed out",
      "Overflow",
      "Pipe error",
      "System call interrupted (perhaps due to signal)",
      "Insufficient memory",
      "Operation not supported or unimplemented on this platform",
      "Other error",
  };
  constexpr int kCount = sizeof texts / sizeof texts[0];
  const int i = -code;
  return texts[i >= 0 && i < kCount ? i : kCount - 1];
}

// Only the English texts exist here: another well-formed locale is one without a translation.
int LIBUSB_CALL libusb_setlocale(const char *locale) {
  if (!locale || std::strlen(locale) < 2 ||
      (locale[2] != '\0' && locale[2] != '-' && locale[2] != '_' && locale[2] != '.'))
    return LIBUSB_ERROR_INVALID_PARAM;
  const bool english = (locale[0] == 'e' || locale[0] == 'E') && (locale[1] == 'n' || locale[1] == 'N');
  return english ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

// The libusb whose header the camera was built against; `describe` tells a program that prints it
// which libusb it runs on.
const libusb_version *LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version version = {1, 0, 26, 0, "", "tarqen_vcam virtual camera"};
  return &version;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER: return 1;
    default: return 0;  // no hotplug, no HID access
  }
}

// Nothing to log: the camera's own diagnostics always go to standard error.
void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option, ...) {
  // The log level is accepted and has no effect; UsbDk and running without device discovery are
  // platform features this stand-in has not.
  return option == LIBUSB_OPTION_LOG_LEVEL ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *, int, int, int, int, int, libusb_hotplug_callback_fn,
                                                 void *, libusb_hotplug_callback_handle *) {
  return LIBUSB_ERROR_NOT_SUPPORTED;  // as libusb without LIBUSB_CAP_HAS_HOTPLUG
}
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *, libusb_hotplug_callback_handle) {}
void *LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context *, libusb_hotplug_callback_handle) { return nullptr; }

// A USB 2.0 device (bcdUSB 0x0200) has no BOS descriptor: the request for it stalls.
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle *, libusb_bos_descriptor **) {
  return LIBUSB_ERROR_PIPE;
}
void LIBUSB_CALL libusb_free_bos_descriptor(libusb_bos_descriptor *bos) { std::free(bos); }

// Capabilities come out of a BOS descriptor, which this device never gives.
int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(libusb_context *, libusb_bos_dev_capability_descriptor *,
                                                        libusb_usb_2_0_extension_descriptor **) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor *d) { std::free(d); }
int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context *, libusb_bos_dev_capability_descriptor *,
                                                               libusb_ss_usb_device_capability_descriptor **) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor *d) {
  std::free(d);
}
int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context *, libusb_bos_dev_capability_descriptor *,
                                                   libusb_container_id_descriptor **) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_container_id_descriptor(libusb_container_id_descriptor *d) { std::free(d); }

// No endpoint of a high-speed device has a SuperSpeed companion in its extra descriptors.
int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(libusb_context *, const libusb_endpoint_descriptor *,
                                                            libusb_ss_endpoint_companion_descriptor **) {
  return LIBUSB_ERROR_NOT_FOUND;
}
void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor *d) {
  std::free(d);
}

// Bulk streams are USB 3.
int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle *, uint32_t, unsigned char *, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_free_streams(libusb_device_handle *, unsigned char *, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }

// No device memory to map: a program falls back to its own buffers, as libusb tells it to.
unsigned char *LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle *, size_t) { return nullptr; }
int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle *, unsigned char *, size_t) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

// The camera is no system device a program could hand in.
int LIBUSB_CALL libusb_wrap_sys_device(libusb_context *, intptr_t, libusb_device_handle **) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

// The pollfd notifiers are not called: a program that follows the event sources reads
// libusb_get_pollfds again.
void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context *, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                             void *) {}
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context *) { return 0; }

int LIBUSB_CALL libusb_get_device_speed(libusb_device *) { return LIBUSB_SPEED_HIGH; }

// The camera alone sits on port 1 of bus 1's root hub; several sit on ports 1, 2, ... of a hub on
// that port. Neither hub is listed (so the cameras have no parent).
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) {
  return camera_ports(settings(), camera_of(dev)).back();
}
int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int length) {
  const std::vector<std::uint8_t> chain = camera_ports(settings(), camera_of(dev));
  if (length < static_cast<int>(chain.size())) return LIBUSB_ERROR_OVERFLOW;
  std::copy(chain.begin(), chain.end(), ports);
  return static_cast<int>(chain.size());
}
int LIBUSB_CALL libusb_get_port_path(libusb_context *, libusb_device *dev, uint8_t *path, uint8_t length) {
  return libusb_get_port_numbers(dev, path, length);
}
libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *) { return nullptr; }

namespace {

// The endpoint with `address` in any alternate setting of the configuration, as libusb looks for
// it: wMaxPacketSize of the first found.
int endpoint_packet_size(libusb_device *dev, unsigned char address, bool iso_bytes) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(dev, &config) != 0) return LIBUSB_ERROR_OTHER;
  int result = LIBUSB_ERROR_NOT_FOUND;
  for (int i = 0; i < config->bNumInterfaces && result == LIBUSB_ERROR_NOT_FOUND; ++i)
    for (int a = 0; a < config->interface[i].num_altsetting && result == LIBUSB_ERROR_NOT_FOUND; ++a) {
      const libusb_interface_descriptor &alt = config->interface[i].altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = alt.endpoint[e];
        if (ep.bEndpointAddress != address) continue;
        const int type = ep.bmAttributes & 0x3;
        // Iso and interrupt endpoints of a high-speed device move up to three packets per
        // microframe (bits 11-12).
        result = !iso_bytes ? ep.wMaxPacketSize
                 : type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || type == LIBUSB_TRANSFER_TYPE_INTERRUPT
                     ? (ep.wMaxPacketSize & 0x7ff) * (1 + ((ep.wMaxPacketSize >> 11) & 3))
                     : ep.wMaxPacketSize & 0x7ff;
        break;
      }
    }
  libusb_free_config_descriptor(config);
  return result;
}

}  // namespace

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
  return endpoint_packet_size(dev, endpoint, false);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device *dev, unsigned char endpoint) {
  return endpoint_packet_size(dev, endpoint, true);
}

}  // extern "C"
