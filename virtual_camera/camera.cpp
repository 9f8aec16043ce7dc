// The camera model: standard controls, the vendor units, the status report and stream negotiation.
// State is process-wide and never reset, as a powered camera's is across connections.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "annotated_mutex.h"
#include "vcam_internal.h"

#pragma GCC visibility push(default)
#include "tarqen_vcam.h"
#pragma GCC visibility pop

namespace tarqen_vcam {
namespace detail {
namespace {

// UVC request codes.
constexpr std::uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84, GET_LEN = 0x85,
                       GET_INFO = 0x86, GET_DEF = 0x87;
constexpr std::uint8_t kProbe = 1, kCommit = 2;
constexpr std::uint16_t kProbeLength = 26;  // UVC 1.0 probe/commit block

// The selectors of the standard controls, as UVC numbers them per unit type.
constexpr std::uint8_t kPuBrightness = 0x02, kPuContrast = 0x03, kPuPowerLineFrequency = 0x05, kPuHue = 0x06,
                       kPuSaturation = 0x07, kPuSharpness = 0x08, kPuGamma = 0x09, kPuWhiteBalanceTemperature = 0x0A,
                       kPuWhiteBalanceTemperatureAuto = 0x0B;
constexpr std::uint8_t kCtFocusAbsolute = 0x06, kCtFocusAuto = 0x08;

struct ControlDef {
  std::uint8_t entity;
  std::uint8_t selector;
  std::uint8_t bit;  // in the unit's bmControls, which UVC numbers apart from the selectors
  std::uint8_t size;
  bool is_signed;
  std::int32_t min, max, def, res;
};

// Every standard control the camera has: the descriptors announce these (control_bitmap) and the
// camera answers these, so adding a control is one row.
constexpr ControlDef kControls[] = {
    {kProcessingUnit, kPuBrightness, 0, 2, true, -64, 64, 0, 1},
    {kProcessingUnit, kPuContrast, 1, 2, false, 0, 100, 50, 1},
    {kProcessingUnit, kPuPowerLineFrequency, 10, 1, false, 0, 2, 1, 1},  // off, 50 Hz, 60 Hz
    {kProcessingUnit, kPuHue, 2, 2, true, -180, 180, 0, 1},              // degrees
    {kProcessingUnit, kPuSaturation, 3, 2, false, 0, 100, 64, 1},
    {kProcessingUnit, kPuSharpness, 4, 2, false, 0, 7, 3, 1},
    {kProcessingUnit, kPuGamma, 5, 2, false, 100, 500, 300, 1},                        // x100
    {kProcessingUnit, kPuWhiteBalanceTemperature, 6, 2, false, 2800, 6500, 4600, 10},  // kelvin
    {kProcessingUnit, kPuWhiteBalanceTemperatureAuto, 12, 1, false, 0, 1, 1, 1},
    {kCameraTerminal, kCtFocusAbsolute, 5, 2, false, 0, 1023, 68, 1},
    {kCameraTerminal, kCtFocusAuto, 17, 1, false, 0, 1, 1, 1},
};
constexpr std::size_t kControlCount = std::size(kControls);

constexpr std::size_t control_index(std::uint8_t entity, std::uint8_t selector) {
  for (std::size_t i = 0; i < kControlCount; ++i)
    if (kControls[i].entity == entity && kControls[i].selector == selector) return i;
  return kControlCount;
}

// The controls the status report reads.
constexpr std::size_t kWhiteBalanceTemperature = control_index(kProcessingUnit, kPuWhiteBalanceTemperature);
constexpr std::size_t kWhiteBalanceAuto = control_index(kProcessingUnit, kPuWhiteBalanceTemperatureAuto);
constexpr std::size_t kFocusAuto = control_index(kCameraTerminal, kCtFocusAuto);
static_assert(kWhiteBalanceTemperature < kControlCount && kWhiteBalanceAuto < kControlCount &&
              kFocusAuto < kControlCount);

constexpr std::uint8_t kSelectorCommand = 8;  // unit 1
constexpr std::uint8_t kSelectorFirmwareRequest = 1, kSelectorFirmwareReply = 2, kSelectorExchange = 14,
                       kSelectorStatusReport = 15;  // unit 6

// The vendor units' selectors, what each carries, and its size in bytes.
enum class VendorMessage { command, firmware_request, firmware_reply, exchange, status_report };
struct VendorSelector {
  std::uint8_t entity;
  std::uint8_t selector;
  VendorMessage message;
  std::uint16_t size;
};
constexpr VendorSelector kVendorSelectors[] = {
    {kVendorCommandUnit, kSelectorCommand, VendorMessage::command, 8},
    {kVendorExchangeUnit, kSelectorFirmwareRequest, VendorMessage::firmware_request, 8},
    {kVendorExchangeUnit, kSelectorFirmwareReply, VendorMessage::firmware_reply, 8},
    {kVendorExchangeUnit, kSelectorExchange, VendorMessage::exchange, 16},  // status request or exposure command
    {kVendorExchangeUnit, kSelectorStatusReport, VendorMessage::status_report, 16},
};

// The messages, by the bytes they start with; the rest of each is not read.
constexpr std::uint8_t kFocusTrigger[] = {0x01, 0x02};                    // command
constexpr std::uint8_t kExposureLockCommand[] = {0xFF, 0x05};             // command; then the state
constexpr std::uint8_t kExposureLocked = 0x00, kExposureUnlocked = 0x01;  // inverted, as the camera has it
constexpr std::uint8_t kFirmwareRequest[] = {0x0B, 0x00};                 // firmware request
constexpr std::uint8_t kStatusRequest[] = {0x01, 0x0F};                   // exchange
constexpr std::uint8_t kExposureCommand = 0x02;                           // exchange; then the value

template <std::size_t N>
bool starts_with(const std::uint8_t *data, const std::uint8_t (&prefix)[N]) {
  return std::equal(prefix, prefix + N, data);
}

struct Probe {
  std::uint16_t hint = 0;
  std::uint8_t format = 1;
  std::uint8_t frame = 1;
  std::uint32_t interval = kInterval30;
  std::uint16_t key_frame_rate = 0;
  std::uint16_t p_frame_rate = 0;
  std::uint16_t comp_quality = 0;
  std::uint16_t comp_window = 0;
  std::uint16_t delay = 0;
  std::uint32_t max_frame_size = 0;
  std::uint32_t max_payload = 0;
};

std::uint16_t rd16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t rd32(const std::uint8_t *p) { return rd16(p) | static_cast<std::uint32_t>(rd16(p + 2)) << 16; }
void wr16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void wr32(std::uint8_t *p, std::uint32_t v) {
  wr16(p, v & 0xffff);
  wr16(p + 2, v >> 16);
}

Probe decode_probe(const std::uint8_t *b) {
  Probe p;
  p.hint = rd16(b);
  p.format = b[2];
  p.frame = b[3];
  p.interval = rd32(b + 4);
  p.key_frame_rate = rd16(b + 8);
  p.p_frame_rate = rd16(b + 10);
  p.comp_quality = rd16(b + 12);
  p.comp_window = rd16(b + 14);
  p.delay = rd16(b + 16);
  p.max_frame_size = rd32(b + 18);
  p.max_payload = rd32(b + 22);
  return p;
}

Bytes encode_probe(const Probe &p) {
  Bytes b(kProbeLength, 0);
  wr16(&b[0], p.hint);
  b[2] = p.format;
  b[3] = p.frame;
  wr32(&b[4], p.interval);
  wr16(&b[8], p.key_frame_rate);
  wr16(&b[10], p.p_frame_rate);
  wr16(&b[12], p.comp_quality);
  wr16(&b[14], p.comp_window);
  wr16(&b[16], p.delay);
  wr32(&b[18], p.max_frame_size);
  wr32(&b[22], p.max_payload);
  return b;
}

// A block for `frame` with the sizes the camera fills in itself.
Probe probe_for(const FrameInfo &frame, std::uint32_t interval) {
  Probe p;
  p.format = frame.format_index;
  p.frame = frame.frame_index;
  p.interval = interval;
  p.max_frame_size = frame.buffer_size;
  p.max_payload = kMaxPayloadTransferSize;
  return p;
}

using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

struct Model {
  Mutex mutex;  // guards everything below; taken inside the USB state lock, never around it
  std::int32_t values[kControlCount] TARQEN_GUARDED_BY(mutex);
  std::uint8_t exposure TARQEN_GUARDED_BY(mutex) = 7;
  bool exposure_locked TARQEN_GUARDED_BY(mutex) = false;
  bool focus_triggered TARQEN_GUARDED_BY(mutex) = false;  // a trigger since the last report
  std::uint8_t focus_state TARQEN_GUARDED_BY(mutex) = 0;
  Probe probe TARQEN_GUARDED_BY(mutex) = probe_for(frame_table()[0], kInterval30);
  std::optional<Probe> commit TARQEN_GUARDED_BY(mutex);

  Model() {
    for (std::size_t i = 0; i < kControlCount; ++i) values[i] = kControls[i].def;
  }
};

// One model per camera on the bus: each keeps its own control values, status and stream settings.
// The test interface's control_value and the like speak for the first.
Model &model(int camera = 0) {
  static auto *models = new std::array<Model, kMaxCameras>;
  return models->at(static_cast<std::size_t>(camera));
}

const ControlDef *find_control(std::uint8_t entity, std::uint8_t selector, std::size_t *index) {
  for (std::size_t i = 0; i < kControlCount; ++i)
    if (kControls[i].entity == entity && kControls[i].selector == selector) {
      if (index) *index = i;
      return &kControls[i];
    }
  return nullptr;
}

Bytes encode_value(const ControlDef &c, std::int32_t v) {
  Bytes b(c.size);
  b[0] = static_cast<std::uint8_t>(v);
  if (c.size == 2) b[1] = static_cast<std::uint8_t>(v >> 8);
  return b;
}

std::int32_t decode_value(const ControlDef &c, const std::uint8_t *d) {
  if (c.size == 1) return d[0];
  std::uint16_t raw = rd16(d);
  return c.is_signed ? static_cast<std::int16_t>(raw) : raw;
}

int standard_control(Model &m, const ControlRequest &r, std::uint8_t entity, std::uint8_t selector,
                     const std::uint8_t *out, Bytes &answer) TARQEN_REQUIRES(m.mutex) {
  std::size_t index = 0;
  const ControlDef *c = find_control(entity, selector, &index);
  if (!c) return LIBUSB_ERROR_PIPE;
  switch (r.request) {
    case SET_CUR: {
      if (r.length != c->size) return LIBUSB_ERROR_PIPE;
      std::int32_t v = decode_value(*c, out);
      if (v < c->min || v > c->max) return LIBUSB_ERROR_PIPE;
      m.values[index] = v;
      return r.length;
    }
    case GET_LEN:
      if (r.length != 2) return LIBUSB_ERROR_PIPE;
      answer = {c->size, 0};
      return 2;
    case GET_INFO:
      if (r.length != 1) return LIBUSB_ERROR_PIPE;
      answer = {0x03};  // supports GET and SET
      return 1;
    default: break;
  }
  if (r.length != c->size) return LIBUSB_ERROR_PIPE;
  std::int32_t v;
  switch (r.request) {
    case GET_CUR: v = m.values[index]; break;
    case GET_MIN: v = c->min; break;
    case GET_MAX: v = c->max; break;
    case GET_RES: v = c->res; break;
    case GET_DEF: v = c->def; break;
    default: return LIBUSB_ERROR_PIPE;
  }
  answer = encode_value(*c, v);
  return c->size;
}

StatusReport model_report(Model &m) TARQEN_REQUIRES(m.mutex) {
  StatusReport r{};
  r[1] = m.exposure;
  if (m.focus_triggered) {
    r[2] = 1;  // focusing: reported once after a trigger, then done
    m.focus_triggered = false;
    m.focus_state = 2;
  } else {
    r[2] = m.focus_state;
  }
  r[3] = static_cast<std::uint8_t>(m.values[kFocusAuto]);
  std::uint16_t wb =
      m.values[kWhiteBalanceAuto] ? 5000 : static_cast<std::uint16_t>(m.values[kWhiteBalanceTemperature]);
  r[6] = static_cast<std::uint8_t>(wb >> 8);
  r[7] = static_cast<std::uint8_t>(wb);
  return r;
}

// Extension units: only the requests below are understood, everything else stalls. GET_INFO and
// GET_LEN answer for every selector the descriptor announces.
int vendor_control(Model &m, const Settings &s, const ControlRequest &r, std::uint8_t entity, std::uint8_t selector,
                   const std::uint8_t *out, Bytes &answer) TARQEN_REQUIRES(m.mutex) {
  const VendorSelector *v = nullptr;
  for (const VendorSelector &row : kVendorSelectors)
    if (row.entity == entity && row.selector == selector) v = &row;
  if (!v) return LIBUSB_ERROR_PIPE;

  if (r.request == GET_LEN) {
    if (r.length != 2) return LIBUSB_ERROR_PIPE;
    answer = {static_cast<std::uint8_t>(v->size), 0};
    return 2;
  }
  const bool readable = v->message == VendorMessage::firmware_reply || v->message == VendorMessage::status_report;
  if (r.request == GET_INFO) {
    if (r.length != 1) return LIBUSB_ERROR_PIPE;
    answer = {static_cast<std::uint8_t>(readable ? 0x01 : 0x02)};
    return 1;
  }
  if (r.length != v->size) return LIBUSB_ERROR_PIPE;
  if (r.request == SET_CUR && !readable) {
    switch (v->message) {
      case VendorMessage::command:
        if (starts_with(out, kFocusTrigger)) {
          m.focus_triggered = true;
        } else if (starts_with(out, kExposureLockCommand) &&
                   (out[2] == kExposureLocked || out[2] == kExposureUnlocked)) {
          m.exposure_locked = out[2] == kExposureLocked;
        } else {
          return LIBUSB_ERROR_PIPE;
        }
        break;
      case VendorMessage::firmware_request:
        if (!starts_with(out, kFirmwareRequest)) return LIBUSB_ERROR_PIPE;
        break;
      case VendorMessage::exchange:
        if (starts_with(out, kStatusRequest)) {
          if (s.faults.status_request) return LIBUSB_ERROR_PIPE;
        } else if (out[0] == kExposureCommand) {
          m.exposure = out[1];  // stored as sent, even out of range
        } else {
          return LIBUSB_ERROR_PIPE;
        }
        break;
      default: return LIBUSB_ERROR_PIPE;
    }
    return r.length;
  }
  if (r.request != GET_CUR || !readable) return LIBUSB_ERROR_PIPE;
  if (v->message == VendorMessage::firmware_reply) {
    if (s.faults.firmware_read) return LIBUSB_ERROR_PIPE;
    answer.assign(s.firmware.begin(), s.firmware.end());
    return static_cast<int>(s.firmware.size());
  }
  if (s.faults.status_read) return LIBUSB_ERROR_PIPE;
  std::optional<StatusReport> scripted = next_scripted_status();
  StatusReport report = scripted ? *scripted : model_report(m);
  const std::size_t n = s.faults.status_short ? 8 : report.size();
  answer.assign(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

int stream_control(Model &m, const Settings &s, const ControlRequest &r, std::uint8_t selector, const std::uint8_t *out,
                   Bytes &answer, const FrameInfo **committed) TARQEN_REQUIRES(m.mutex) {
  if (selector != kProbe && selector != kCommit) return LIBUSB_ERROR_PIPE;
  if (r.request == GET_LEN) {
    if (r.length != 2) return LIBUSB_ERROR_PIPE;
    answer = {kProbeLength, 0};
    return 2;
  }
  if (r.request == GET_INFO) {
    if (r.length != 1) return LIBUSB_ERROR_PIPE;
    answer = {0x03};
    return 1;
  }
  if (r.length != kProbeLength) return LIBUSB_ERROR_PIPE;
  if (r.request == SET_CUR) {
    Probe p = decode_probe(out);
    const FrameInfo *f = find_frame(p.format, p.frame);
    if (!f) return LIBUSB_ERROR_PIPE;
    if (selector == kCommit && s.faults.commit) return LIBUSB_ERROR_PIPE;
    // An interval the frame does not offer is moved to the nearest one it does, as cameras do.
    std::uint32_t interval = interval_offered(p.interval)                   ? p.interval
                             : p.interval > (kInterval30 + kInterval15) / 2 ? kInterval15
                                                                            : kInterval30;
    Probe stored = probe_for(*f, interval);
    stored.hint = p.hint;
    stored.key_frame_rate = p.key_frame_rate;
    stored.p_frame_rate = p.p_frame_rate;
    stored.comp_quality = p.comp_quality;
    stored.comp_window = p.comp_window;
    if (selector == kProbe) {
      m.probe = stored;
    } else {
      m.commit = stored;
      *committed = f;
    }
    return r.length;
  }
  Probe p;
  switch (r.request) {
    case GET_CUR: p = selector == kProbe ? m.probe : m.commit.value_or(m.probe); break;
    case GET_DEF:
    case GET_MIN: p = probe_for(frame_table()[0], kInterval30); break;
    case GET_MAX: {
      p = probe_for(frame_table()[0], kInterval15);
      p.frame = 4;  // the largest MJPEG frame
      p.max_frame_size = find_frame(1, 4)->buffer_size;
      p.comp_quality = 10000;
      break;
    }
    case GET_RES:
      p = Probe{};
      p.format = 0;
      p.frame = 0;
      p.interval = 0;
      break;
    default: return LIBUSB_ERROR_PIPE;
  }
  answer = encode_probe(p);
  return kProbeLength;
}

}  // namespace

int camera_control(int camera, const ControlRequest &r, const std::uint8_t *out, Bytes &answer) {
  const bool set = r.request == SET_CUR;
  // Class requests to an interface only, with the direction the request code implies.
  if (r.request_type != (set ? 0x21 : 0xA1)) return LIBUSB_ERROR_PIPE;
  if (set && r.length > 0 && !out) return LIBUSB_ERROR_INVALID_PARAM;
  const Settings s = settings();
  const std::uint8_t interface = r.index & 0xff;
  const std::uint8_t entity = r.index >> 8;
  const std::uint8_t selector = r.value >> 8;
  if (r.value & 0xff) return LIBUSB_ERROR_PIPE;

  // A camera that stopped answering: libuvc's control requests have no timeout, so the caller
  // waits for good. Outside the model's lock, so that the rest of the camera goes on. Logged as it
  // starts, since it never ends.
  if (s.faults.controls_hang && interface == kControlInterface &&
      (entity == kCameraTerminal || entity == kProcessingUnit)) {
    char head[48];
    std::snprintf(head, sizeof head, "ctrl %02x %02x %04x %04x %u ", r.request_type, r.request, r.value, r.index,
                  r.length);
    log_line(head + (set && out && r.length > 0 ? hex(out, r.length) : std::string("-")) + " hang");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  const FrameInfo *committed = nullptr;
  int result;
  {
    Model &m = model(camera);
    MutexLock lock(m.mutex);
    if (interface == kControlInterface && (entity == kCameraTerminal || entity == kProcessingUnit)) {
      result = s.faults.controls ? LIBUSB_ERROR_PIPE : standard_control(m, r, entity, selector, out, answer);
    } else if (interface == kControlInterface && (entity == kVendorCommandUnit || entity == kVendorExchangeUnit)) {
      result = vendor_control(m, s, r, entity, selector, out, answer);
    } else if (interface == kStreamingInterface && entity == 0) {
      result = stream_control(m, s, r, selector, out, answer, &committed);
    } else {
      result = LIBUSB_ERROR_PIPE;
    }
  }
  // Encoding takes a few milliseconds per size; doing it at commit keeps it off the frame clock.
  if (committed) frame_data(*committed, s.frames, camera_mark(s, camera));
  return result;
}

ControlBitmap control_bitmap(std::uint8_t entity) {
  ControlBitmap bitmap;
  for (const ControlDef &c : kControls)
    if (c.entity == entity) {
      bitmap.bits |= 1u << c.bit;
      ++bitmap.count;
    }
  // An extension unit's bit n is its selector n + 1.
  for (const VendorSelector &v : kVendorSelectors)
    if (v.entity == entity) {
      bitmap.bits |= 1u << (v.selector - 1);
      ++bitmap.count;
    }
  return bitmap;
}

StreamFormat committed_format(int camera) {
  Model &m = model(camera);
  MutexLock lock(m.mutex);
  const Probe &p = m.commit ? *m.commit : m.probe;
  const FrameInfo *f = find_frame(p.format, p.frame);
  return {f ? f : &frame_table()[0], p.interval};
}

}  // namespace detail

using namespace detail;

std::int32_t control_value(std::uint8_t entity, std::uint8_t selector) {
  std::size_t index;
  if (!find_control(entity, selector, &index)) throw std::invalid_argument("tarqen_vcam: no such control");
  Model &m = model();
  MutexLock lock(m.mutex);
  return m.values[index];
}

void set_control_value(std::uint8_t entity, std::uint8_t selector, std::int32_t value) {
  std::size_t index;
  const ControlDef *c = find_control(entity, selector, &index);
  if (!c) throw std::invalid_argument("tarqen_vcam: no such control");
  if (value < c->min || value > c->max) throw std::invalid_argument("tarqen_vcam: control value out of range");
  Model &m = model();
  MutexLock lock(m.mutex);
  m.values[index] = value;
}

bool exposure_locked() {
  Model &m = model();
  MutexLock lock(m.mutex);
  return m.exposure_locked;
}

}  // namespace tarqen_vcam
