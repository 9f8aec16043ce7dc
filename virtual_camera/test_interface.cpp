// The test interface of tarqen_vcam.h that reads the USB state: what a program holds, and the
// camera leaving and coming back to the bus at a test's word.
#include <bitset>

#include "usb_state.h"

#pragma GCC visibility push(default)
#include "tarqen_vcam.h"
#pragma GCC visibility pop

using namespace tarqen_vcam::detail;

namespace tarqen_vcam {

Counters counters() {
  Usb &u = usb();
  MutexLock lock(g_usb_mutex);
  Counters c;
  c.contexts = static_cast<int>(u.contexts.size());
  c.live_transfers = g_live_transfers.load();
  for (libusb_context *ctx : u.contexts) {
    c.open_handles += static_cast<int>(ctx->handles.size());
    for (libusb_device *d : ctx->devices) c.device_refs += d->refs - 1;
    for (libusb_device_handle *h : ctx->handles)
      c.claimed_interfaces += static_cast<int>(std::bitset<32>(h->claimed).count());
  }
  return c;
}

void unplug() { do_unplug(); }

void replug() { do_replug(); }

}  // namespace tarqen_vcam
