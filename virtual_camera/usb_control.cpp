// Control requests, synchronous or submitted: standard requests answered by the device
// (device.cpp), class requests by the camera (camera.cpp), each logged as one transcript line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "usb_state.h"

namespace tarqen_vcam::detail {

// Answers USB control requests for the virtual camera and logs each one. Blocking and submitted
// transfers meet in control, which picks who answers, copies the reply out, writes the log line
// and then carries out a requested unplug. A submitted transfer is answered before submission
// returns, then queued as ready so that its completion arrives through the event loop. The USB
// mutex guards the alternate settings and transfer state, but is not held by submit_control while
// control runs.
const char *error_name(int error) {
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

int control(const ControlRequest &r, libusb_device_handle *h, unsigned char *data) {
  const bool in = r.request_type & LIBUSB_ENDPOINT_IN;
  Bytes answer;
  int result;
  if (gone(h->dev)) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if ((r.request_type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) {
    DeviceView view{h->dev->vendor, h->dev->product, h->dev->serial, {}};
    {
      // Alternate settings change under this mutex, so they are copied here and device_request
      // works on the snapshot after the lock is gone.
      Usb &u = usb();
      MutexLock lock(g_usb_mutex);
      const CameraSlot &c = slot(u, h->dev);
      std::copy(std::begin(c.alt_setting), std::end(c.alt_setting), view.alt_setting);
    }
    result = device_request(r, view, answer);
  } else {
    result = camera_control(h->dev->camera, r, in ? nullptr : data, answer);
  }
  // An IN reply is cut to the requested length: an 18-byte answer to a request for 8 copies and
  // returns 8. An OUT result passes through unchanged.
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
  // The result is already fixed and logged, so an unplug here does not alter what this call
  // returns.
  if (take_unplug_request()) do_unplug();
  return result;
}

libusb_context *context_of(libusb_device_handle *h) { return h->dev->ctx; }

int camera_of(const libusb_device *dev) { return dev->camera; }

// A control transfer (setup packet, then data, in the buffer) is answered at submission, as
// libusb_control_transfer answers, and completes through the event loop.
int submit_control(libusb_transfer *t) {
  TransferPriv *p = priv(t);
  constexpr int kSetup = LIBUSB_CONTROL_SETUP_SIZE;
  if (t->length < kSetup || !t->buffer) return LIBUSB_ERROR_INVALID_PARAM;
  {
    // The lock ends with this block because control takes the same mutex for standard requests;
    // the state is therefore checked again afterwards.
    MutexLock lock(g_usb_mutex);
    if (p->state != TransferPriv::State::idle) return LIBUSB_ERROR_BUSY;
  }
  const libusb_control_setup *setup = libusb_control_transfer_get_setup(t);
  const ControlRequest r{setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                         libusb_le16_to_cpu(setup->wIndex), libusb_le16_to_cpu(setup->wLength)};
  // The check above keeps the subtraction from going negative. A 12-byte buffer leaves 4 for data,
  // so a wLength of 5 is refused.
  if (r.length > t->length - kSetup) return LIBUSB_ERROR_INVALID_PARAM;
  const int result = control(r, t->dev_handle, libusb_control_transfer_get_data(t));
  MutexLock lock(g_usb_mutex);
  if (p->state != TransferPriv::State::idle) return LIBUSB_ERROR_BUSY;
  libusb_context *ctx = t->dev_handle->dev->ctx;
  enqueue(ctx, p, t);
  // In-flight counts add pending and ready together, so the transfer must leave one before joining
  // the other.
  remove_pending(ctx, p);
  // A failed request still submits successfully; the caller learns of the failure only from this
  // status.
  t->status = result >= 0                        ? LIBUSB_TRANSFER_COMPLETED
              : result == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
              : result == LIBUSB_ERROR_PIPE      ? LIBUSB_TRANSFER_STALL
                                                 : LIBUSB_TRANSFER_ERROR;
  t->actual_length = result >= 0 ? result : 0;
  p->state = TransferPriv::State::ready;
  ctx->ready.push_back(p);
  ctx->cv.notify_all();
  return 0;
}

}  // namespace tarqen_vcam::detail

using namespace tarqen_vcam::detail;

extern "C" {

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t request, uint16_t value,
                                        uint16_t index, unsigned char *data, uint16_t length,
                                        unsigned int /*timeout: the camera answers at once*/) {
  try {
    // Exceptions must not cross the C interface, so whatever is thrown becomes an error code.
    return control({request_type, request, value, index, length}, h, data);
  } catch (...) {
    return LIBUSB_ERROR_NO_MEM;
  }
}

}  // extern "C"
