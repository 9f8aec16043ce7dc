// The camera as a USB 2.0 device: the standard requests every device answers (GET_STATUS,
// GET_CONFIGURATION, GET_INTERFACE, GET_DESCRIPTOR, and CLEAR_FEATURE of an endpoint halt), from
// the same descriptor bytes libusb's structures are parsed from. Anything else stalls, as a device
// answers a request it does not support.
#include "vcam_internal.h"

namespace tarqen_vcam::detail {
namespace {

constexpr std::uint8_t GET_STATUS = 0x00, CLEAR_FEATURE = 0x01, GET_DESCRIPTOR = 0x06, GET_CONFIGURATION = 0x08,
                       GET_INTERFACE = 0x0A;
constexpr std::uint16_t kEnglishUs = 0x0409;  // the one language of the string descriptors
constexpr std::uint16_t kEndpointHalt = 0;

bool known_endpoint(std::uint16_t address) {
  return address == 0x00 || address == 0x80 || address == kStreamEndpoint || address == kStatusEndpoint;
}

bool known_interface(std::uint16_t number) { return number == kControlInterface || number == kStreamingInterface; }

// GET_DESCRIPTOR: the descriptor's bytes, or none when the device has no such descriptor.
std::optional<Bytes> descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                const DeviceView &device) {
  const std::uint16_t vendor = device.vendor, product = device.product;
  switch (type) {
    case LIBUSB_DT_DEVICE:
      if (index != 0) return std::nullopt;
      return device_descriptor_bytes(vendor, product);
    case LIBUSB_DT_CONFIG:
      if (index != 0) return std::nullopt;
      return config_bytes();
    case LIBUSB_DT_STRING:
      if (index == 0) return Bytes{4, LIBUSB_DT_STRING, kEnglishUs & 0xff, kEnglishUs >> 8};
      if (language != kEnglishUs) return std::nullopt;
      return string_descriptor_bytes(index, device.serial);
    case 0x06: {  // device qualifier: what the device would be at the other speed
      const Bytes d = device_descriptor_bytes(vendor, product);
      return Bytes{10, 0x06, d[2], d[3], d[4], d[5], d[6], d[7], d[17], 0};
    }
    default:  // other speed configuration, BOS (a USB 2.0 device has none), interface, endpoint
      return std::nullopt;
  }
}

}  // namespace

Bytes device_descriptor_bytes(std::uint16_t vendor, std::uint16_t product) {
  libusb_device_descriptor d{};
  fill_device_descriptor(&d, vendor, product);
  return {d.bLength,
          d.bDescriptorType,
          static_cast<std::uint8_t>(d.bcdUSB),
          static_cast<std::uint8_t>(d.bcdUSB >> 8),
          d.bDeviceClass,
          d.bDeviceSubClass,
          d.bDeviceProtocol,
          d.bMaxPacketSize0,
          static_cast<std::uint8_t>(d.idVendor),
          static_cast<std::uint8_t>(d.idVendor >> 8),
          static_cast<std::uint8_t>(d.idProduct),
          static_cast<std::uint8_t>(d.idProduct >> 8),
          static_cast<std::uint8_t>(d.bcdDevice),
          static_cast<std::uint8_t>(d.bcdDevice >> 8),
          d.iManufacturer,
          d.iProduct,
          d.iSerialNumber,
          d.bNumConfigurations};
}

std::optional<Bytes> string_descriptor_bytes(std::uint8_t index, const std::string &serial) {
  const std::optional<std::string> s = string_descriptor(index, serial);
  if (!s) return std::nullopt;
  Bytes d{0, LIBUSB_DT_STRING};
  for (const char *c = s->c_str(); *c; ++c) {  // ASCII text, so UTF-16LE is each byte and a zero
    d.push_back(static_cast<std::uint8_t>(*c));
    d.push_back(0);
  }
  d[0] = static_cast<std::uint8_t>(d.size());
  return d;
}

int device_request(const ControlRequest &r, const DeviceView &device, Bytes &answer) {
  const std::uint8_t recipient = r.request_type & 0x1f;
  const bool in = r.request_type & LIBUSB_ENDPOINT_IN;
  if ((r.request_type & 0x60) != LIBUSB_REQUEST_TYPE_STANDARD || recipient > LIBUSB_RECIPIENT_ENDPOINT)
    return LIBUSB_ERROR_PIPE;
  switch (r.request) {
    case GET_STATUS: {
      // Bus powered, no remote wake-up, no interface status, no endpoint halted: all zero.
      const bool exists = recipient == LIBUSB_RECIPIENT_DEVICE      ? r.index == 0
                          : recipient == LIBUSB_RECIPIENT_INTERFACE ? known_interface(r.index)
                          : recipient == LIBUSB_RECIPIENT_ENDPOINT  ? known_endpoint(r.index)
                                                                    : false;
      if (!in || r.value != 0 || r.length != 2 || !exists) return LIBUSB_ERROR_PIPE;
      answer = {0, 0};
      return 2;
    }
    case CLEAR_FEATURE:
      if (in || recipient != LIBUSB_RECIPIENT_ENDPOINT || r.value != kEndpointHalt || r.length != 0 ||
          !known_endpoint(r.index))
        return LIBUSB_ERROR_PIPE;
      return 0;
    case GET_CONFIGURATION:
      if (!in || recipient != LIBUSB_RECIPIENT_DEVICE || r.value != 0 || r.index != 0 || r.length != 1)
        return LIBUSB_ERROR_PIPE;
      answer = {1};
      return 1;
    case GET_INTERFACE:
      if (!in || recipient != LIBUSB_RECIPIENT_INTERFACE || r.value != 0 || r.length != 1 || !known_interface(r.index))
        return LIBUSB_ERROR_PIPE;
      answer = {device.alt_setting[r.index]};
      return 1;
    case GET_DESCRIPTOR: {
      if (!in || recipient != LIBUSB_RECIPIENT_DEVICE) return LIBUSB_ERROR_PIPE;
      std::optional<Bytes> d =
          descriptor(static_cast<std::uint8_t>(r.value >> 8), static_cast<std::uint8_t>(r.value), r.index, device);
      if (!d) return LIBUSB_ERROR_PIPE;
      // A device sends what was asked for at most, the descriptor's own length at most.
      if (d->size() > r.length) d->resize(r.length);
      answer = std::move(*d);
      return static_cast<int>(answer.size());
    }
    default: return LIBUSB_ERROR_PIPE;
  }
}

}  // namespace tarqen_vcam::detail
