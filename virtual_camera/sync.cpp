// libusb's synchronous bulk and interrupt transfers, made as libusb makes them: an asynchronous
// transfer, then the caller's thread handles events until it has completed.
#include "vcam_internal.h"

using namespace tarqen_vcam::detail;

namespace {

// The callback may run on another thread that handles events; the waiting loop reads the flag as
// libusb_handle_events_completed does.
void LIBUSB_CALL mark_done(libusb_transfer *t) {
  __atomic_store_n(static_cast<int *>(t->user_data), 1, __ATOMIC_RELEASE);
}

int sync_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length, int *transferred,
                  unsigned int timeout, unsigned char type) {
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (!t) return LIBUSB_ERROR_NO_MEM;
  int done = 0;
  libusb_fill_bulk_transfer(t, h, endpoint, data, length, mark_done, &done, timeout);
  t->type = type;
  int r = libusb_submit_transfer(t);
  if (r < 0) {
    libusb_free_transfer(t);
    return r;
  }
  libusb_context *ctx = context_of(h);
  while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(ctx, &done);
  if (transferred) *transferred = t->actual_length;
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: r = 0; break;
    case LIBUSB_TRANSFER_TIMED_OUT: r = LIBUSB_ERROR_TIMEOUT; break;
    case LIBUSB_TRANSFER_STALL: r = LIBUSB_ERROR_PIPE; break;
    case LIBUSB_TRANSFER_OVERFLOW: r = LIBUSB_ERROR_OVERFLOW; break;
    case LIBUSB_TRANSFER_NO_DEVICE: r = LIBUSB_ERROR_NO_DEVICE; break;
    default: r = LIBUSB_ERROR_IO; break;
  }
  libusb_free_transfer(t);
  return r;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                                     int *transferred, unsigned int timeout) {
  return sync_transfer(h, endpoint, data, length, transferred, timeout, LIBUSB_TRANSFER_TYPE_BULK);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data,
                                          int length, int *transferred, unsigned int timeout) {
  return sync_transfer(h, endpoint, data, length, transferred, timeout, LIBUSB_TRANSFER_TYPE_INTERRUPT);
}

}  // extern "C"
