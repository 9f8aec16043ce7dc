/* A plain libusb-1.0 program, as an application developer writes one: it knows nothing of the
   virtual camera and is linked against libusb (-lusb-1.0) with the virtual camera in front, as the
   README says to run one. The tests run it as a child process and read what it prints.

   libusb_program describe     what lsusb-like tools read: the device descriptor, its strings, the
                               configuration, the kernel driver of each interface, taken and given
                               back around a claim; one line each
   libusb_program requests N   N GET_CUR requests to the camera's brightness; prints the heap the
                               process grew by over them, in bytes: "heap growth B" */
#include <libusb.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Part of every sanitizer runtime, whose allocator mallinfo2 does not see; absent otherwise. */
extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

static size_t heap_in_use(void) {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

static int requests(libusb_device_handle *h, long n) {
  unsigned char value[2];
  const size_t before = heap_in_use();
  for (long i = 0; i < n; ++i) {
    /* GET_CUR, processing unit 3, brightness (selector 2), interface 0 */
    if (libusb_control_transfer(h, 0xA1, 0x81, 0x0200, 0x0300, value, sizeof value, 1000) != 2) {
      printf("request %ld failed\n", i);
      return 1;
    }
  }
  const size_t after = heap_in_use();
  printf("heap growth %lld\n", (long long)after - (long long)before);
  return 0;
}

static const char *result(int r) { return r == 0 ? "ok" : libusb_error_name(r); }

static int describe(libusb_device_handle *h) {
  libusb_device *dev = libusb_get_device(h);
  struct libusb_device_descriptor d;
  if (libusb_get_device_descriptor(dev, &d) != 0) return 1;
  printf("Bus %03d Device %03d: ID %04x:%04x\n", libusb_get_bus_number(dev), libusb_get_device_address(dev), d.idVendor,
         d.idProduct);
  printf("bcdUSB %x.%02x class %02x/%02x/%02x speed %d\n", d.bcdUSB >> 8, d.bcdUSB & 0xff, d.bDeviceClass,
         d.bDeviceSubClass, d.bDeviceProtocol, libusb_get_device_speed(dev));
  const uint8_t indexes[3] = {d.iManufacturer, d.iProduct, d.iSerialNumber};
  for (int i = 0; i < 3; ++i) {
    unsigned char text[128];
    const int n = libusb_get_string_descriptor_ascii(h, indexes[i], text, sizeof text);
    printf("string %d: %s\n", indexes[i], n > 0 ? (const char *)text : libusb_error_name(n));
  }
  struct libusb_config_descriptor *config = NULL;
  if (libusb_get_active_config_descriptor(dev, &config) != 0) return 1;
  printf("configuration %d: %d interfaces\n", config->bConfigurationValue, config->bNumInterfaces);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const struct libusb_interface_descriptor *alt = &config->interface[i].altsetting[0];
    const int n = alt->bInterfaceNumber;
    const int bound = libusb_kernel_driver_active(h, n);
    const int busy = libusb_claim_interface(h, n);
    const int detached = libusb_detach_kernel_driver(h, n);
    const int claimed = libusb_claim_interface(h, n);
    const int released = libusb_release_interface(h, n);
    const int attached = libusb_attach_kernel_driver(h, n);
    printf(
        "interface %d class %02x/%02x: %d alternate setting(s), driver %d, claim %s, detach %s, claim %s, "
        "release %s, attach %s\n",
        n, alt->bInterfaceClass, alt->bInterfaceSubClass, config->interface[i].num_altsetting, bound, result(busy),
        result(detached), result(claimed), result(released), result(attached));
  }
  libusb_free_config_descriptor(config);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s describe | requests N\n", argv[0]);
    return 2;
  }
  libusb_context *ctx = NULL;
  if (libusb_init(&ctx) != 0) {
    printf("libusb_init failed\n");
    return 1;
  }
  int status = 2;
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, CAMERA_VENDOR_ID, CAMERA_PRODUCT_ID);
  if (!h) {
    printf("camera not found\n");
    status = 1;
  } else if (strcmp(argv[1], "describe") == 0 && argc == 2) {
    status = describe(h);
  } else if (strcmp(argv[1], "requests") == 0 && argc == 3) {
    status = requests(h, strtol(argv[2], NULL, 10));
  } else {
    fprintf(stderr, "usage: %s describe | requests N\n", argv[0]);
  }
  if (h) libusb_close(h);
  libusb_exit(ctx);
  return status;
}
