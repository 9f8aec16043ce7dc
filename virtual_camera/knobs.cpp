// Knobs (environment and ScopedKnob reach the same settings) and the transcript.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <unistd.h>

#include "annotated_mutex.h"
#include "vcam_internal.h"

#pragma GCC visibility push(default)
#include "tarqen_vcam.h"
#pragma GCC visibility pop

namespace tarqen_vcam {
namespace detail {
namespace {

// The build reads this list from here (virtual_camera/CMakeLists.txt) to clear every knob from the
// tests' environment: one name per string literal, all within these braces.
constexpr const char *kKnobNames[] = {
    "TARQEN_VCAM_PRESENT",       "TARQEN_VCAM_ID",      "TARQEN_VCAM_LOG",      "TARQEN_VCAM_STATUS",
    "TARQEN_VCAM_FIRMWARE",      "TARQEN_VCAM_FRAMES",  "TARQEN_VCAM_PACE",     "TARQEN_VCAM_FAIL",
    "TARQEN_VCAM_KERNEL_DRIVER", "TARQEN_VCAM_CAMERAS", "TARQEN_VCAM_LOCK_DIR",
};

bool is_knob(const std::string &name) {
  return std::find(std::begin(kKnobNames), std::end(kKnobNames), name) != std::end(kKnobNames);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * size hex digits.
bool parse_hex_bytes(const std::string &text, std::uint8_t *out, std::size_t size) {
  if (text.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Exactly four hex digits: a digit too few or too many is a typo, not another ID.
bool parse_hex16(const std::string &text, std::uint16_t &out) {
  std::uint8_t b[2];
  if (!parse_hex_bytes(text, b, 2)) return false;
  out = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return true;
}

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Everything a knob's value decides. Values are parsed before anything changes, so a bad value
// leaves the settings as they were.
struct Parsed {
  Settings settings;
  std::vector<StatusReport> status;
  std::string log_path;
};

// Parses `value` for knob `name` into `p`; returns an explanation on failure. An empty value is the
// knob's default.
std::string parse_knob(const std::string &name, const std::string &value, Parsed &p) {
  Settings &s = p.settings;
  if (name == "TARQEN_VCAM_PRESENT" || name == "TARQEN_VCAM_PACE" || name == "TARQEN_VCAM_KERNEL_DRIVER") {
    bool on;
    if (value.empty() || value == "1")
      on = true;
    else if (value == "0")
      on = false;
    else
      return "expected 1 or 0";
    (name == "TARQEN_VCAM_PRESENT" ? s.present : name == "TARQEN_VCAM_PACE" ? s.pace : s.kernel_driver) = on;
  } else if (name == "TARQEN_VCAM_ID") {
    // The IDs the library was built for, so that a default build finds the virtual camera.
    s.vendor_id = static_cast<std::uint16_t>(CAMERA_VENDOR_ID);
    s.product_id = static_cast<std::uint16_t>(CAMERA_PRODUCT_ID);
    if (!value.empty()) {
      auto parts = split(value, ':');
      if (parts.size() != 2 || !parse_hex16(parts[0], s.vendor_id) || !parse_hex16(parts[1], s.product_id))
        return "expected VVVV:PPPP in hex";
    }
  } else if (name == "TARQEN_VCAM_CAMERAS") {
    s.cameras.clear();
    if (!value.empty()) {
      for (const auto &serial : split(value, ',')) {
        // What a serial number string can hold and a device choice can name.
        const bool printable = std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7F; });
        if (serial.empty() || serial.size() > 63 || !printable)
          return "expected serial numbers (1 to 63 printable characters each), comma-separated";
        s.cameras.push_back(serial);
      }
      if (s.cameras.size() > static_cast<std::size_t>(kMaxCameras))
        return "at most " + std::to_string(kMaxCameras) + " cameras";
    }
  } else if (name == "TARQEN_VCAM_LOCK_DIR") {
    s.lock_dir = value;
    if (value.empty()) {
      // Per user, so that two users' programs never share a camera; the runtime directory where
      // there is one (it is the user's alone and emptied at log-out).
      const char *runtime = std::getenv("XDG_RUNTIME_DIR");
      s.lock_dir =
          runtime && *runtime ? std::string(runtime) + "/tarqen_vcam" : "/tmp/tarqen_vcam-" + std::to_string(getuid());
    }
  } else if (name == "TARQEN_VCAM_LOG") {
    p.log_path = value;
  } else if (name == "TARQEN_VCAM_STATUS") {
    p.status.clear();
    if (!value.empty()) {
      for (const auto &part : split(value, ',')) {
        StatusReport r{};
        if (!parse_hex_bytes(part, r.data(), r.size())) return "expected reports of 32 hex digits, comma-separated";
        p.status.push_back(r);
      }
    }
  } else if (name == "TARQEN_VCAM_FIRMWARE") {
    s.firmware = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
    if (!value.empty() && !parse_hex_bytes(value, s.firmware.data(), s.firmware.size()))
      return "expected 16 hex digits";
  } else if (name == "TARQEN_VCAM_FRAMES") {
    static const auto *modes = new std::map<std::string, FrameMode>{{"", FrameMode::good},
                                                                    {"good", FrameMode::good},
                                                                    {"corrupt", FrameMode::corrupt},
                                                                    {"truncated", FrameMode::truncated},
                                                                    {"oversize", FrameMode::oversize},
                                                                    {"garbage", FrameMode::garbage},
                                                                    {"no-huffman", FrameMode::no_huffman},
                                                                    {"textured", FrameMode::textured}};
    auto it = modes->find(value);
    if (it == modes->end()) return "expected good, corrupt, truncated, oversize, garbage, no-huffman or textured";
    s.frames = it->second;
  } else if (name == "TARQEN_VCAM_FAIL") {
    Faults f;
    if (!value.empty()) {
      for (const auto &fault : split(value, ',')) {
        if (fault == "open")
          f.open = true;
        else if (fault == "commit")
          f.commit = true;
        else if (fault == "status-request")
          f.status_request = true;
        else if (fault == "status-read")
          f.status_read = true;
        else if (fault == "firmware-read")
          f.firmware_read = true;
        else if (fault == "status-short")
          f.status_short = true;
        else if (fault == "controls")
          f.controls = true;
        else if (fault == "controls-hang")
          f.controls_hang = true;
        else if (fault.rfind("unplug=", 0) == 0) {
          // Not strtod: it follows the program's locale, whose decimal sign may be a comma (Qt sets
          // the user's), and it also takes hex, exponents and leading blanks.
          const char *last = fault.data() + fault.size();
          double v = -1;
          const auto [end, error] = std::from_chars(fault.data() + 7, last, v, std::chars_format::fixed);
          if (error != std::errc() || end != last || !(v >= 0) || v > 86400) return "unplug=S needs S in seconds";
          f.unplug_after_s = v;
        } else if (fault.rfind("unplug-open=", 0) == 0) {
          const char *last = fault.data() + fault.size();
          double v = -1;
          const auto [end, error] = std::from_chars(fault.data() + 12, last, v, std::chars_format::fixed);
          if (error != std::errc() || end != last || !(v >= 0) || v > 86400) return "unplug-open=S needs S in seconds";
          f.unplug_after_open_s = v;
        } else if (fault.rfind("return=", 0) == 0) {
          const char *last = fault.data() + fault.size();
          double v = -1;
          const auto [end, error] = std::from_chars(fault.data() + 7, last, v, std::chars_format::fixed);
          if (error != std::errc() || end != last || !(v >= 0) || v > 86400) return "return=S needs S in seconds";
          f.return_after_s = v;
        } else if (fault.rfind("cycles=", 0) == 0) {
          const char *last = fault.data() + fault.size();
          unsigned v = 0;
          const auto [end, error] = std::from_chars(fault.data() + 7, last, v);
          if (error != std::errc() || end != last || v == 0) return "cycles=N needs a whole number N of at least 1";
          f.cycles = v;
        } else {
          return "unknown fault '" + fault + "'";
        }
      }
    }
    s.faults = f;
  } else {
    return "unknown knob";
  }
  return {};
}

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

struct State {
  Mutex mutex;  // guards everything below; a leaf under the camera model lock
  bool loaded TARQEN_GUARDED_BY(mutex) = false;
  std::map<std::string, std::string> raw TARQEN_GUARDED_BY(mutex);
  Parsed parsed TARQEN_GUARDED_BY(mutex);
  std::size_t status_next TARQEN_GUARDED_BY(mutex) = 0;
  unsigned fault_unplugs TARQEN_GUARDED_BY(mutex) =
      0;  // the unplug=S and unplug-open=S faults', since TARQEN_VCAM_FAIL was last set
};

State &state() {
  static State *s = new State;  // never destroyed: libuvc may call in during process exit
  return *s;
}

struct Transcript {
  Mutex mutex;  // guards everything below; the innermost lock of the virtual camera
  ConditionVariable logged;
  // Off unless the program uses the test interface: a program that never reads the lines (the
  // demo, a user's own program) would otherwise hold every request it ever made.
  bool in_memory TARQEN_GUARDED_BY(mutex) = false;
  std::vector<std::string> lines TARQEN_GUARDED_BY(mutex);
  std::FILE *file TARQEN_GUARDED_BY(mutex) = nullptr;
  std::string file_path TARQEN_GUARDED_BY(mutex);
  std::string unplug_prefix TARQEN_GUARDED_BY(mutex);  // armed by unplug_after_line; empty when none is
};

Transcript &transcript_state() {
  static Transcript *t = new Transcript;
  return *t;
}

void open_log(const std::string &path) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  if (path == t.file_path) return;
  if (t.file) std::fclose(t.file);
  t.file = nullptr;
  t.file_path = path;
  if (!path.empty()) {
    t.file = std::fopen(path.c_str(), "a");
    if (!t.file) std::fprintf(stderr, "tarqen_vcam: cannot open the transcript file %s\n", path.c_str());
  }
}

void ensure_defaults(State &s) TARQEN_REQUIRES(s.mutex) {
  if (!s.raw.empty()) return;
  for (const char *name : kKnobNames) {
    s.raw[name] = "";
    parse_knob(name, "", s.parsed);
  }
}

// Sets a knob whose value was already validated.
void apply_locked(State &s, const std::string &name, const std::string &value) TARQEN_REQUIRES(s.mutex) {
  parse_knob(name, value, s.parsed);
  s.raw[name] = value;
  if (name == "TARQEN_VCAM_STATUS") s.status_next = 0;
  if (name == "TARQEN_VCAM_FAIL") s.fault_unplugs = 0;
}

std::atomic<bool> unplug_requested{false};

}  // namespace

void load_environment() {
  State &s = state();
  std::string log_path;
  {
    MutexLock lock(s.mutex);
    if (s.loaded) return;
    s.loaded = true;
    ensure_defaults(s);
    for (const char *name : kKnobNames) {
      const char *value = std::getenv(name);
      if (!value) continue;
      Parsed trial = s.parsed;
      std::string why = parse_knob(name, value, trial);
      if (!why.empty()) {
        std::fprintf(stderr, "tarqen_vcam: %s=%s: %s; the camera stays off the bus\n", name, value, why.c_str());
        s.parsed.settings.env_error = true;
        continue;
      }
      apply_locked(s, name, value);
    }
    log_path = s.parsed.log_path;
  }
  open_log(log_path);
}

Settings settings() {
  load_environment();
  State &s = state();
  MutexLock lock(s.mutex);
  return s.parsed.settings;
}

std::optional<StatusReport> next_scripted_status() {
  State &s = state();
  MutexLock lock(s.mutex);
  const auto &script = s.parsed.status;
  if (script.empty()) return std::nullopt;
  StatusReport r = script[std::min(s.status_next, script.size() - 1)];
  if (s.status_next < script.size()) ++s.status_next;
  return r;
}

bool fault_unplug_left() {
  State &s = state();
  MutexLock lock(s.mutex);
  const auto &cycles = s.parsed.settings.faults.cycles;
  return !cycles || s.fault_unplugs < *cycles;
}

void count_fault_unplug() {
  State &s = state();
  MutexLock lock(s.mutex);
  ++s.fault_unplugs;
}

bool take_unplug_request() { return unplug_requested.exchange(false); }

void log_lines(const std::vector<std::string> &lines) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  for (const auto &line : lines) {
    if (!t.unplug_prefix.empty() && line.rfind(t.unplug_prefix, 0) == 0) {
      t.unplug_prefix.clear();
      unplug_requested.store(true);
    }
    if (t.in_memory) t.lines.push_back(line);
    if (t.file) {
      std::fprintf(t.file, "%s\n", line.c_str());
      std::fflush(t.file);
    }
  }
  t.logged.notify_all();
}

void log_line(const std::string &line) { log_lines({line}); }

int camera_count(const Settings &s) { return s.cameras.empty() ? 1 : static_cast<int>(s.cameras.size()); }

bool several_cameras(const Settings &s) { return s.cameras.size() > 1; }

std::string camera_serial(const Settings &s, int camera) {
  return s.cameras.empty() ? kDefaultSerial : s.cameras.at(static_cast<std::size_t>(camera));
}

std::vector<std::uint8_t> camera_ports(const Settings &s, int camera) {
  if (s.cameras.empty()) return {1};
  return {1, static_cast<std::uint8_t>(camera + 1)};
}

std::string camera_port_path(const Settings &s, int camera) {
  std::string path = "1-";
  const std::vector<std::uint8_t> ports = camera_ports(s, camera);
  for (std::size_t i = 0; i < ports.size(); ++i) path += (i == 0 ? "" : ".") + std::to_string(ports[i]);
  return path;
}

int camera_mark(const Settings &s, int camera) { return several_cameras(s) ? camera + 1 : 0; }

std::string camera_line(int camera, const std::string &line) {
  const Settings s = settings();
  return several_cameras(s) ? camera_port_path(s, camera) + " " + line : line;
}

void log_camera_line(int camera, const std::string &line) { log_line(camera_line(camera, line)); }

std::string hex(const std::uint8_t *data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace detail

using namespace detail;

ScopedKnob::ScopedKnob(std::string name, const std::string &value) : name_(std::move(name)) {
  load_environment();
  if (!is_knob(name_)) throw std::invalid_argument("tarqen_vcam: unknown knob " + name_);
  State &s = state();
  std::string log_path;
  {
    MutexLock lock(s.mutex);
    Parsed trial = s.parsed;
    std::string why = parse_knob(name_, value, trial);
    if (!why.empty()) throw std::invalid_argument("tarqen_vcam: " + name_ + "=" + value + ": " + why);
    previous_ = s.raw[name_];
    apply_locked(s, name_, value);
    log_path = s.parsed.log_path;
  }
  open_log(log_path);
  wake_all();
}

ScopedKnob::~ScopedKnob() {
  State &s = state();
  std::string log_path;
  {
    MutexLock lock(s.mutex);
    apply_locked(s, name_, previous_);
    log_path = s.parsed.log_path;
  }
  open_log(log_path);
  wake_all();
}

std::vector<std::string> knob_names() { return {std::begin(kKnobNames), std::end(kKnobNames)}; }

void keep_transcript_in_memory() {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  t.in_memory = true;
}

std::vector<std::string> transcript() {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  return t.lines;
}

void clear_transcript() {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  t.lines.clear();
}

void unplug_after_line(const std::string &prefix) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  t.unplug_prefix = prefix;
}

bool wait_for_line(const std::string &line, std::chrono::milliseconds timeout) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::find(t.lines.begin(), t.lines.end(), line) == t.lines.end())
    if (!t.logged.wait_until(lock, deadline)) return std::find(t.lines.begin(), t.lines.end(), line) != t.lines.end();
  return true;
}

}  // namespace tarqen_vcam
