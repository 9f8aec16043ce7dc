// The camera's descriptors: the raw configuration bytes are the single source of truth and are
// parsed into libusb's structures with libusb's own grouping rules, so that libuvc sees exactly
// what it would read from the wire.
#include <cstdlib>
#include <cstring>

#include "vcam_internal.h"

namespace tarqen_vcam::detail {
namespace {

// The descriptor type of class-specific interface descriptors. It is neither the interface nor the
// endpoint type, so parse_config files such blocks under extra.
constexpr std::uint8_t kCsInterface = 0x24;

void put16(Bytes &b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes &b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

void append(Bytes &b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }

// A bitmap of `size` bytes, low byte first.
void put_bits(Bytes &b, std::uint32_t bits, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Overwrites two bytes already in the buffer, low byte first, for total lengths known only once
// the block behind them is complete.
void patch16(Bytes &b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The 34 bytes are 26 fixed ones plus 4 for each of the two intervals, so another interval changes
// both the length and the count. The subtype is 0x07 for an MJPEG frame and 0x05 for an
// uncompressed one.
Bytes frame_descriptor(const FrameInfo &f) {
  Bytes d;
  append(d,
         {34, kCsInterface, static_cast<std::uint8_t>(f.format == Format::mjpeg ? 0x07 : 0x05), f.frame_index, 0x00});
  put16(d, f.width);
  put16(d, f.height);
  // The largest frame, 1280 x 720, has a buffer of 1843200 bytes, and 1843200 * 8 * 30 = 442368000
  // still fits the 32-bit field.
  put32(d, f.buffer_size * 8 * 15);  // dwMinBitRate: a full buffer at 15 fps
  put32(d, f.buffer_size * 8 * 30);  // dwMaxBitRate: at 30 fps
  put32(d, f.buffer_size);
  put32(d, kInterval30);  // dwDefaultFrameInterval
  d.push_back(2);         // two discrete intervals
  put32(d, kInterval30);
  put32(d, kInterval15);
  return d;
}

// UVC 1.0, high speed, isochronous: video control interface 0 with its status endpoint, video
// streaming interface 1 with a zero-bandwidth alternate setting and four with bandwidth.
Bytes build_config() {
  Bytes c;
  // Two interfaces, bus powered, 0xFA = 250 units of 2 mA, which is 500 mA.
  append(c, {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA});  // wTotalLength patched below
  append(c, {0x08, 0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x02});        // interface association
  append(c, {0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x02});  // VC interface 0

  // The control block's total length runs from this header through the output terminal, leaving
  // out the interface descriptor before it and the endpoint after it.
  const std::size_t vc_start = c.size();
  append(c, {0x0D, kCsInterface, 0x01, 0x00, 0x01, 0x00, 0x00});  // VC header, bcdUVC 1.00
  put32(c, 48000000);                                             // dwClockFrequency
  append(c, {0x01, kStreamingInterface});
  // Camera terminal 2 and processing unit 3 (source 2), their bmControls from the camera's table.
  const ControlBitmap terminal = control_bitmap(kCameraTerminal);
  append(c,
         {0x12, kCsInterface, 0x02, kCameraTerminal, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03});
  // Three bytes are needed because focus auto is bit 17. With focus absolute at bit 5 the bitmap
  // is 0x020020, sent as 20 00 02.
  put_bits(c, terminal.bits, 3);
  const ControlBitmap processing = control_bitmap(kProcessingUnit);
  append(c, {0x0B, kCsInterface, 0x05, kProcessingUnit, kCameraTerminal, 0x00, 0x00, 0x02});
  // The highest bit is 12, so two bytes hold it: 0x147F, sent as 7F 14.
  put_bits(c, processing.bits, 2);
  c.push_back(0x00);
  // Extension unit 1 (source 3), the vendor commands, and extension unit 6 (source 1), the vendor
  // exchanges.
  const ControlBitmap commands = control_bitmap(kVendorCommandUnit);
  // The length 0x1B counts the 24 bytes here, two of bitmap and the closing string index. The
  // sixteen bytes after the unit number are the GUID by which a host recognises the unit.
  append(c, {0x1B,
             kCsInterface,
             0x06,
             kVendorCommandUnit,
             0x3A,
             0x5C,
             0x11,
             0xE2,
             0x9F,
             0x40,
             0x4B,
             0x8E,
             0xA1,
             0x07,
             0x5D,
             0x2C,
             0x61,
             0xF0,
             0x33,
             0x91,
             commands.count,
             0x01,
             kProcessingUnit,
             0x02});
  // The one command selector, 8, sets bit 7, giving 80 00.
  put_bits(c, commands.bits, 2);
  c.push_back(0x00);
  const ControlBitmap exchanges = control_bitmap(kVendorExchangeUnit);
  append(c, {0x1B,
             kCsInterface,
             0x06,
             kVendorExchangeUnit,
             0x7B,
             0x02,
             0xD4,
             0x58,
             0x1C,
             0xE6,
             0x47,
             0x29,
             0x8A,
             0x3F,
             0x90,
             0x6E,
             0x15,
             0xB2,
             0xC8,
             0x04,
             exchanges.count,
             0x01,
             kVendorCommandUnit,
             0x02});
  // Selectors 1, 2, 14 and 15 set bits 0, 1, 13 and 14: 0x6003, sent as 03 60.
  put_bits(c, exchanges.bits, 2);
  c.push_back(0x00);
  // Output terminal 4 (source 6), USB streaming.
  append(c, {0x09, kCsInterface, 0x03, kOutputTerminal, 0x01, 0x01, 0x00, kVendorExchangeUnit, 0x00});
  // 13 + 18 + 11 + 27 + 27 + 9 = 105 bytes, written at offset 5 of the header.
  patch16(c, vc_start + 5, c.size() - vc_start);

  // At high speed the interval 8 means 2^7 = 128 microframes, so the endpoint is polled every 16
  // ms.
  append(c, {0x07, 0x05, kStatusEndpoint, 0x03, 0x10, 0x00, 0x08});  // interrupt IN, 16 bytes
  append(c, {0x05, 0x25, 0x03, 0x10, 0x00});                         // class-specific interrupt endpoint

  append(c, {0x09, 0x04, kStreamingInterface, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00});  // VS alt 0
  const std::size_t vs_start = c.size();
  // Announces two formats, so the header ends with one control byte for each. The 0x04 after the
  // endpoint and its flags links the stream to output terminal 4.
  append(c,
         {0x0F, kCsInterface, 0x01, 0x02, 0x00, 0x00, kStreamEndpoint, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
  // The frame count is written out here, so a new MJPEG row in frame_table must raise it too.
  // Frame descriptors have to follow the format they belong to, hence one pass over the table per
  // format.
  append(c, {0x0B, kCsInterface, 0x06, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});  // MJPEG, 4 frames
  for (const auto &f : frame_table())
    if (f.format == Format::mjpeg) {
      Bytes d = frame_descriptor(f);
      c.insert(c.end(), d.begin(), d.end());
    }
  // Uncompressed YUY2, 16 bits per pixel, one frame.
  append(c, {0x1B, kCsInterface, 0x04, 0x02, 0x01, 0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00, 0x80,
             0x00, 0x00,         0xAA, 0x00, 0x38, 0x9B, 0x71, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00});
  for (const auto &f : frame_table())
    if (f.format == Format::yuyv) {
      Bytes d = frame_descriptor(f);
      c.insert(c.end(), d.begin(), d.end());
    }
  // 15 + 11 + 4 * 34 + 27 + 34 = 223 bytes. The alternate settings below are not part of this
  // length.
  patch16(c, vs_start + 4, c.size() - vs_start);

  // Alternate settings 1-4: 512, 1024, 2 x 1024 and 3 x 1024 bytes per microframe.
  const std::uint16_t packet_sizes[] = {0x0200, 0x0400, 0x0C00, 0x1400};
  for (std::uint8_t alt = 1; alt <= 4; ++alt) {
    append(c, {0x09, 0x04, kStreamingInterface, alt, 0x01, 0x0E, 0x02, 0x00, 0x00});
    append(c, {0x07, 0x05, kStreamEndpoint, 0x05});
    put16(c, packet_sizes[alt - 1]);
    c.push_back(0x01);
  }
  // Comes last, since the total covers every descriptor appended above.
  patch16(c, 2, c.size());
  return c;
}

// Zeroed memory, so fields parse_config does not set read as 0. A count of 0 still allocates one
// element, which gives alternate setting 0, without endpoints, a non-null array. Released with
// std::free in free_config.
template <typename T>
T *alloc_array(std::size_t n) {
  return static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
}

// The result owns its copy and does not depend on the parsed bytes. Empty input becomes a null
// pointer, which goes with an extra_length of 0.
unsigned char *copy_extra(const Bytes &extra) {
  if (extra.empty()) return nullptr;
  auto *p = static_cast<unsigned char *>(std::malloc(extra.size()));
  std::memcpy(p, extra.data(), extra.size());
  return p;
}

std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// The tables below are never destroyed: a handler thread may still stream while the process exits.
const std::vector<FrameInfo> &frame_table() {
  // The first row is the camera's default frame and the fallback in committed_format, so order
  // matters. Two bytes a pixel is the exact YUY2 size and serves as the buffer size for MJPEG.
  static const auto *table = new std::vector<FrameInfo>{
      {1, 1, Format::mjpeg, 640, 480, 640 * 480 * 2},   {1, 2, Format::mjpeg, 800, 600, 800 * 600 * 2},
      {1, 3, Format::mjpeg, 1024, 768, 1024 * 768 * 2}, {1, 4, Format::mjpeg, 1280, 720, 1280 * 720 * 2},
      {2, 1, Format::yuyv, 640, 480, 640 * 480 * 2},
  };
  return *table;
}

// The pointer leads into the permanent table and can be kept. An unknown pair gives null, which
// stream_control answers with a stall.
const FrameInfo *find_frame(std::uint8_t format_index, std::uint8_t frame_index) {
  for (const auto &f : frame_table())
    if (f.format_index == format_index && f.frame_index == frame_index) return &f;
  return nullptr;
}

bool interval_offered(std::uint32_t interval) { return interval == kInterval30 || interval == kInterval15; }

// Built on the first call and shared from then on; initialisation of a local static is
// thread-safe.
const Bytes &config_bytes() {
  static const auto *bytes = new Bytes(build_config());
  return *bytes;
}

void fill_device_descriptor(libusb_device_descriptor *d, std::uint16_t vendor, std::uint16_t product) {
  d->bLength = LIBUSB_DT_DEVICE_SIZE;
  d->bDescriptorType = LIBUSB_DT_DEVICE;
  d->bcdUSB = 0x0200;
  // This class, subclass and protocol triple tells the host to look for the interface association
  // that build_config emits.
  d->bDeviceClass = 0xEF;  // miscellaneous, interface association
  d->bDeviceSubClass = 0x02;
  d->bDeviceProtocol = 0x01;
  d->bMaxPacketSize0 = 64;
  d->idVendor = vendor;
  d->idProduct = product;
  d->bcdDevice = 0x0100;
  // These three numbers are the indices string_descriptor answers.
  d->iManufacturer = 1;
  d->iProduct = 2;
  d->iSerialNumber = 3;
  d->bNumConfigurations = 1;
}

// Index 2 also names the interfaces in the configuration. Any other index, including 0, the
// language list, gives no value here.
std::optional<std::string> string_descriptor(std::uint8_t index, const std::string &serial) {
  switch (index) {
    case 1: return "Tarqen";
    case 2: return "Tarqen Virtual Camera";
    case 3: return serial;
    default: return std::nullopt;
  }
}

// Class-specific descriptors that follow an interface descriptor land in that altsetting's `extra`,
// those after an endpoint in the endpoint's `extra`, those before the first interface in the
// configuration's; alternate settings are grouped by interface number in order of appearance.
libusb_config_descriptor *parse_config(const Bytes &raw) {
  // The d pointers here and in Alt lead into raw, so these groups last no longer than the call;
  // everything returned is copied out of them.
  struct Endpoint {
    const std::uint8_t *d;
    Bytes extra;
  };
  struct Alt {
    const std::uint8_t *d;
    Bytes extra;
    std::vector<Endpoint> endpoints;
  };
  struct Interface {
    std::uint8_t number;
    std::vector<Alt> alts;
  };
  Bytes config_extra;
  std::vector<Interface> interfaces;
  // Points at the buffer that receives the next class-specific descriptor. Growing the vectors can
  // move those buffers, so each push below is followed by setting this pointer again before it is
  // used.
  Bytes *extra = &config_extra;
  // Starts behind the configuration header. At least two bytes must remain for length and type,
  // and a length below 2 ends the walk, as a 0 would never advance.
  for (std::size_t off = raw[0]; off + 2 <= raw.size() && raw[off] >= 2; off += raw[off]) {
    const std::uint8_t *d = &raw[off];
    if (d[1] == LIBUSB_DT_INTERFACE) {
      // Only the latest interface is compared, so alternate settings of one interface must be
      // adjacent: settings 0-4 of interface 1 become one entry with five alternates.
      if (interfaces.empty() || interfaces.back().number != d[2]) interfaces.push_back({d[2], {}});
      interfaces.back().alts.push_back({d, {}, {}});
      extra = &interfaces.back().alts.back().extra;
    } else if (d[1] == LIBUSB_DT_ENDPOINT && !interfaces.empty()) {
      auto &eps = interfaces.back().alts.back().endpoints;
      eps.push_back({d, {}});
      extra = &eps.back().extra;
    } else {
      extra->insert(extra->end(), d, d + d[0]);
    }
  }

  auto *c = alloc_array<libusb_config_descriptor>(1);
  c->bLength = raw[0];
  c->bDescriptorType = raw[1];
  c->wTotalLength = le16(&raw[2]);
  // free_config loops up to this header byte while the array is sized by the interfaces found, so
  // the two must agree; build_config gives 2 for both.
  c->bNumInterfaces = raw[4];
  c->bConfigurationValue = raw[5];
  c->iConfiguration = raw[6];
  c->bmAttributes = raw[7];
  c->MaxPower = raw[8];
  c->extra = copy_extra(config_extra);
  c->extra_length = static_cast<int>(config_extra.size());
  auto *ifs = alloc_array<libusb_interface>(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto &in = interfaces[i];
    auto *alts = alloc_array<libusb_interface_descriptor>(in.alts.size());
    for (std::size_t a = 0; a < in.alts.size(); ++a) {
      const Alt &src = in.alts[a];
      libusb_interface_descriptor &alt = alts[a];
      alt.bLength = src.d[0];
      alt.bDescriptorType = src.d[1];
      alt.bInterfaceNumber = src.d[2];
      alt.bAlternateSetting = src.d[3];
      // Counted from the endpoints found, not taken from the descriptor's own byte, so that it
      // matches the array free_config walks.
      alt.bNumEndpoints = static_cast<std::uint8_t>(src.endpoints.size());
      alt.bInterfaceClass = src.d[5];
      alt.bInterfaceSubClass = src.d[6];
      alt.bInterfaceProtocol = src.d[7];
      alt.iInterface = src.d[8];
      alt.extra = copy_extra(src.extra);
      alt.extra_length = static_cast<int>(src.extra.size());
      auto *eps = alloc_array<libusb_endpoint_descriptor>(src.endpoints.size());
      for (std::size_t e = 0; e < src.endpoints.size(); ++e) {
        const Endpoint &es = src.endpoints[e];
        eps[e].bLength = es.d[0];
        eps[e].bDescriptorType = es.d[1];
        eps[e].bEndpointAddress = es.d[2];
        eps[e].bmAttributes = es.d[3];
        eps[e].wMaxPacketSize = le16(es.d + 4);
        eps[e].bInterval = es.d[6];
        eps[e].extra = copy_extra(es.extra);
        eps[e].extra_length = static_cast<int>(es.extra.size());
      }
      alt.endpoint = eps;
    }
    ifs[i].altsetting = alts;
    ifs[i].num_altsetting = static_cast<int>(in.alts.size());
  }
  c->interface = ifs;
  return c;
}

// Releases what parse_config allocated, innermost first, because each level holds the pointers to
// the next. Null is accepted, as are the null extras of empty blocks. The casts are needed because
// libusb declares these pointers const.
void free_config(libusb_config_descriptor *c) {
  if (!c) return;
  for (int i = 0; i < c->bNumInterfaces; ++i) {
    const libusb_interface &in = c->interface[i];
    for (int a = 0; a < in.num_altsetting; ++a) {
      const libusb_interface_descriptor &alt = in.altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) std::free(const_cast<unsigned char *>(alt.endpoint[e].extra));
      std::free(const_cast<libusb_endpoint_descriptor *>(alt.endpoint));
      std::free(const_cast<unsigned char *>(alt.extra));
    }
    std::free(const_cast<libusb_interface_descriptor *>(in.altsetting));
  }
  std::free(const_cast<libusb_interface *>(c->interface));
  std::free(const_cast<unsigned char *>(c->extra));
  std::free(c);
}

}  // namespace tarqen_vcam::detail
