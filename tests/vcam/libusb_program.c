/* A plain libusb-1.0 program, as an application developer writes one: it knows nothing of the
   virtual camera and is linked against libusb (-lusb-1.0) with the virtual camera in front, as the
   README says to run one. The tests run it as a child process and read what it prints.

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

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s requests N\n", argv[0]);
    return 2;
  }
  libusb_context *ctx = NULL;
  if (libusb_init(&ctx) != 0) {
    printf("libusb_init failed\n");
    return 1;
  }
  int status = 2;
  libusb_device_handle *h = NULL;
  libusb_device **list = NULL;
  if (libusb_get_device_list(ctx, &list) > 0 && libusb_open(list[0], &h) != 0) h = NULL;
  libusb_free_device_list(list, 1);
  if (!h) {
    printf("camera not found\n");
    status = 1;
  } else if (strcmp(argv[1], "requests") == 0 && argc == 3) {
    status = requests(h, strtol(argv[2], NULL, 10));
  } else {
    fprintf(stderr, "usage: %s requests N\n", argv[0]);
  }
  if (h) libusb_close(h);
  libusb_exit(ctx);
  return status;
}
