// Pieces of the virtual camera shared between its source files. Nothing here is exported.
//
// Lock order, outermost first: the USB state lock (usb_state.h) -> the camera model lock (camera.cpp)
// -> the settings lock (knobs.cpp) -> the frame cache lock (frames.cpp) -> the transcript lock
// (knobs.cpp). A context's event waiters lock (usb_io.cpp, libusb_lock_event_waiters) is taken only
// with none of these held. No lock of the virtual camera is held while a transfer callback runs.
// All but the waiters lock are annotated (annotated_mutex.h): clang checks what each guards.
#pragma once

// The exported libusb functions take their visibility from their first declaration.
#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarqen_vcam::detail {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- knobs.cpp: settings, knobs and transcript ----

enum class FrameMode { good, corrupt, truncated, oversize, garbage, no_huffman, textured };

struct Faults {
  bool open = false;
  bool commit = false;
  bool status_request = false;
  bool status_read = false;
  bool firmware_read = false;
  bool status_short = false;
  bool controls = false;
  bool controls_hang = false;
  std::optional<double> unplug_after_s;
  std::optional<double> unplug_after_open_s;  // the camera leaves this long after a handle is opened
  std::optional<double> return_after_s;       // the camera comes back this long after it left
  std::optional<unsigned> cycles;             // the unplug=S and unplug-open=S faults act at most this many times
};

using StatusReport = std::array<std::uint8_t, 16>;
using FirmwareReply = std::array<std::uint8_t, 8>;

struct Settings {
  bool present = true;
  bool env_error = false;  // a TARQEN_VCAM_* variable was invalid: the bus stays empty
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  FirmwareReply firmware{};
  FrameMode frames = FrameMode::good;
  bool pace = true;
  bool kernel_driver = true;  // the interfaces start bound to a kernel driver
  Faults faults;
  // TARQEN_VCAM_CAMERAS: one serial number per camera on the bus; empty while the knob is unset
  // (one camera, serial kDefaultSerial).
  std::vector<std::string> cameras;
  std::string lock_dir;  // TARQEN_VCAM_LOCK_DIR, or the per-user default; empty for "none"
};

// The cameras on the bus, numbered from 0 in the bus's order.
constexpr int kMaxCameras = 16;
constexpr const char *kDefaultSerial = "VC0001";
int camera_count(const Settings &s);
// Several cameras configured: transcript lines and pictures then say which camera they are of.
bool several_cameras(const Settings &s);
std::string camera_serial(const Settings &s, int camera);
// The port numbers from the root hub down: port 1 for the camera alone, port k of a hub on port 1
// for camera k - 1 of several.
std::vector<std::uint8_t> camera_ports(const Settings &s, int camera);
// As Linux names the device in sysfs: "1-1", "1-1.2".
std::string camera_port_path(const Settings &s, int camera);
// The picture's mark of the camera: 0 (none) unless several are configured, then camera + 1.
int camera_mark(const Settings &s, int camera);
// A transcript line of one camera: prefixed with its port path when several are configured.
std::string camera_line(int camera, const std::string &line);
void log_camera_line(int camera, const std::string &line);

// Reads the TARQEN_VCAM_* environment the first time anything asks; later calls do nothing.
void load_environment();
Settings settings();
// The next scripted status report (TARQEN_VCAM_STATUS), advancing through the script; none when the
// camera model answers.
std::optional<StatusReport> next_scripted_status();

// Whether the unplug=S and unplug-open=S faults may still take the camera off the bus (cycles=N not
// used up), and counting one time it did.
bool fault_unplug_left();
void count_fault_unplug();
// True once after a transcript line matched the prefix given to tarqen_vcam::unplug_after_line:
// the camera is to leave the bus before anything else happens.
bool take_unplug_request();

void log_line(const std::string &line);
// Appends `lines` together: no other line falls between them.
void log_lines(const std::vector<std::string> &lines);
std::string hex(const std::uint8_t *data, std::size_t size);

// ---- descriptors.cpp ----

constexpr std::uint8_t kControlInterface = 0;
// The entities of the video control interface.
constexpr std::uint8_t kVendorCommandUnit = 1, kCameraTerminal = 2, kProcessingUnit = 3, kOutputTerminal = 4,
                       kVendorExchangeUnit = 6;
constexpr std::uint8_t kStreamingInterface = 1;
constexpr std::uint8_t kStreamEndpoint = 0x81;
constexpr std::uint8_t kStatusEndpoint = 0x83;
constexpr int kStreamingAltSettings = 5;  // 0 (no bandwidth) and four iso sizes
constexpr std::uint32_t kMaxPayloadTransferSize = 3072;
constexpr std::uint32_t kInterval30 = 333333;  // 100 ns units
constexpr std::uint32_t kInterval15 = 666666;

enum class Format { mjpeg, yuyv };

struct FrameInfo {
  std::uint8_t format_index;
  std::uint8_t frame_index;
  Format format;
  std::uint16_t width;
  std::uint16_t height;
  std::uint32_t buffer_size;  // dwMaxVideoFrameBufferSize
};

const std::vector<FrameInfo> &frame_table();
const FrameInfo *find_frame(std::uint8_t format_index, std::uint8_t frame_index);
bool interval_offered(std::uint32_t interval);

const Bytes &config_bytes();
void fill_device_descriptor(libusb_device_descriptor *desc, std::uint16_t vendor, std::uint16_t product);
libusb_config_descriptor *parse_config(const Bytes &raw);
void free_config(libusb_config_descriptor *config);
// The string descriptor `index` (1 manufacturer, 2 product, 3 serial) of the camera with this
// serial number, or none for any other index.
std::optional<std::string> string_descriptor(std::uint8_t index, const std::string &serial);

struct ControlRequest {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
};

// ---- device.cpp: the standard requests of a USB 2.0 device ----

// What the standard requests report of the device's state.
struct DeviceView {
  std::uint16_t vendor;
  std::uint16_t product;
  std::string serial;
  std::uint8_t alt_setting[2];  // of interfaces 0 and 1
};

// Answers a standard request (bmRequestType type bits 0) as the device does: the byte count, the
// answer of an IN request in `answer`, or LIBUSB_ERROR_PIPE (a stall) for anything it does not
// support.
int device_request(const ControlRequest &request, const DeviceView &device, Bytes &answer);
Bytes device_descriptor_bytes(std::uint16_t vendor, std::uint16_t product);
// String descriptor `index` (1 to 3) in UTF-16LE, as a device sends it; none for any other index.
std::optional<Bytes> string_descriptor_bytes(std::uint8_t index, const std::string &serial);

// ---- camera.cpp: the camera model, answering control requests ----

// Answers one control request as the camera does. Returns the byte count or a LIBUSB_ERROR_*. On
// success an IN request's answer is in `answer`; the caller's buffer is not touched here.
int camera_control(int camera, const ControlRequest &request, const std::uint8_t *out_data, Bytes &answer);

// The controls of one unit as its descriptor announces them (bmControls and, for an extension
// unit, bNumControls), from the camera's own tables.
struct ControlBitmap {
  std::uint32_t bits = 0;
  std::uint8_t count = 0;
};
ControlBitmap control_bitmap(std::uint8_t entity);

struct StreamFormat {
  const FrameInfo *frame;
  std::uint32_t interval;
};
// What the camera streams when its streaming interface is switched on: the last commit, or before
// any commit the last probe (which starts as the first MJPEG frame at 30 frames per second).
StreamFormat committed_format(int camera);

// ---- frames.cpp: the picture ----

// The bytes of one frame of `frame` in `mode`. Built once per size and mode and kept for the life
// of the process.
// `mark`: camera_mark() of the camera that sends it.
std::shared_ptr<const Bytes> frame_data(const FrameInfo &frame, FrameMode mode, int mark = 0);

// ---- stream.cpp: the camera's video stream ----

// What one stream transfer has room for, as the camera sees it: with `packets` above 0, that many
// isochronous packets of `packet_size` bytes each, one payload per packet, packet k at
// k * packet_size; otherwise one payload of `length` bytes (bulk).
struct StreamRoom {
  std::uint8_t *buffer;
  std::int64_t length;
  int packets;
  std::int64_t packet_size;
};

// The stream of one handle whose streaming interface is switched on. Guarded by the USB state lock
// (usb_state.h), which every caller holds.
class CameraStream {
 public:
  bool active() const { return active_; }
  // Starts sending camera `camera`'s committed format, the first frame at `now`; logs
  // "stream start ...".
  void start(Clock::time_point now, int camera);
  // Ends the stream; logs "stream stop" unless `quiet`. Returns whether it was running.
  bool stop(bool quiet = false);
  // When the unplug=S fault takes the camera off the bus, if it is set.
  std::optional<Clock::time_point> unplug_at() const { return unplug_at_; }
  // Whether a stream transfer can be filled now: a frame is in progress, or the next one is due.
  // If not, lowers `next` to when it will be.
  bool has_data(Clock::time_point now, const Settings &set, Clock::time_point &next);
  // Puts the next bytes of the frame in progress into `room`: a whole payload header before each
  // chunk, EOF in the one holding the frame's last byte; packets after the frame's end stay empty.
  // Tells `packet_done(k, bytes)` what packet k holds, and returns the bytes written; the transport
  // completes the transfer.
  int fill(const StreamRoom &room, const std::function<void(int packet, std::size_t bytes)> &packet_done);

 private:
  std::size_t put_payload(std::uint8_t *at, std::size_t room);

  bool active_ = false;
  int camera_ = 0;
  int mark_ = 0;
  const FrameInfo *frame_ = nullptr;
  std::uint32_t interval_ = 0;                  // 100 ns units
  Clock::time_point next_due_;                  // when the next frame starts (paced streams)
  std::optional<Clock::time_point> unplug_at_;  // the unplug=S fault
  std::shared_ptr<const Bytes> data_;           // the frame being sent, null between frames
  std::size_t offset_ = 0;                      // bytes of `data_` already sent
  std::uint8_t fid_ = 0;                        // frame ID bit, toggled per frame
};

// ---- usb_io.cpp ----

// Wakes every context's event loop (a knob changed).
void wake_all();
// The camera leaves the bus now.
void do_unplug();

// ---- usb_control.cpp ----

const char *error_name(int error);

// One control request on handle `h`, as libusb_control_transfer makes it: answered by the device
// (standard requests) or the camera (class requests), logged, the answer of an IN request copied
// into `data`. Returns the byte count or a LIBUSB_ERROR_*.
int control(const ControlRequest &request, libusb_device_handle *h, unsigned char *data);
// The context the handle's device belongs to.
libusb_context *context_of(libusb_device_handle *h);
// Which camera on the bus the device is.
int camera_of(const libusb_device *dev);

}  // namespace tarqen_vcam::detail
