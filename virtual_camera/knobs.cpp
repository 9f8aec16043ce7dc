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

// Takes both letter cases. The -1 for any other character is tested in parse_hex_bytes before the
// digits are combined.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * size hex digits.
bool parse_hex_bytes(const std::string &text, std::uint8_t *out, std::size_t size) {
  // The length test comes first because the loop below indexes two characters per output byte
  // without further checks.
  if (text.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "1f" gives hi = 1 and lo = 15, so 1 << 4 | 15 = 31. Bytes
    // before a bad digit have already been written by then, so on failure `out` may be partly
    // changed.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Exactly four hex digits: a digit too few or too many is a typo, not another ID.
bool parse_hex16(const std::string &text, std::uint16_t &out) {
  // A local buffer keeps `out` untouched when the text is bad. The first pair of digits is the
  // high byte: "12ab" becomes 0x12 << 8 | 0xab = 0x12ab.
  std::uint8_t b[2];
  if (!parse_hex_bytes(text, b, 2)) return false;
  out = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return true;
}

// Keeps empty parts: "a,,b" gives three parts, "a," gives "a" and "", and empty text gives one
// empty part. Callers therefore test for an empty value first, and a stray comma reaches their own
// checks as an empty part, which they reject.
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

// Each knob's parser takes its value into `p` and returns an explanation on failure; an empty value
// is the knob's default.
using KnobParser = std::string (*)(const std::string &value, Parsed &p);

template <bool Settings::*Field>
std::string parse_switch(const std::string &value, Parsed &p) {
  if (value.empty() || value == "1") {
    p.settings.*Field = true;
  } else if (value == "0") {
    p.settings.*Field = false;
  } else {
    return "expected 1 or 0";
  }
  return {};
}

std::string parse_id(const std::string &value, Parsed &p) {
  Settings &s = p.settings;
  // The IDs the library was built for, so that a default build finds the virtual camera.
  s.vendor_id = static_cast<std::uint16_t>(CAMERA_VENDOR_ID);
  s.product_id = static_cast<std::uint16_t>(CAMERA_PRODUCT_ID);
  if (value.empty()) return {};
  auto parts = split(value, ':');
  if (parts.size() != 2 || !parse_hex16(parts[0], s.vendor_id) || !parse_hex16(parts[1], s.product_id))
    return "expected VVVV:PPPP in hex";
  return {};
}

std::string parse_cameras(const std::string &value, Parsed &p) {
  Settings &s = p.settings;
  s.cameras.clear();
  if (value.empty()) return {};
  for (const auto &serial : split(value, ',')) {
    // What a serial number string can hold and a device choice can name.
    const bool printable = std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (serial.empty() || serial.size() > 63 || !printable)
      return "expected serial numbers (1 to 63 printable characters each), comma-separated";
    s.cameras.push_back(serial);
  }
  if (s.cameras.size() > static_cast<std::size_t>(kMaxCameras))
    return "at most " + std::to_string(kMaxCameras) + " cameras";
  return {};
}

std::string parse_lock_dir(const std::string &value, Parsed &p) {
  Settings &s = p.settings;
  // "none": no directory, so no claim reaches another process.
  s.lock_dir = value == "none" ? std::string() : value;
  if (value.empty()) {
    // Per user, so that two users' programs never share a camera; the runtime directory where
    // there is one (it is the user's alone and emptied at log-out).
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    s.lock_dir =
        runtime && *runtime ? std::string(runtime) + "/tarqen_vcam" : "/tmp/tarqen_vcam-" + std::to_string(getuid());
  }
  return {};
}

std::string parse_log(const std::string &value, Parsed &p) {
  p.log_path = value;
  return {};
}

std::string parse_status(const std::string &value, Parsed &p) {
  p.status.clear();
  if (value.empty()) return {};
  for (const auto &part : split(value, ',')) {
    StatusReport r{};
    if (!parse_hex_bytes(part, r.data(), r.size())) return "expected reports of 32 hex digits, comma-separated";
    p.status.push_back(r);
  }
  return {};
}

std::string parse_firmware(const std::string &value, Parsed &p) {
  Settings &s = p.settings;
  s.firmware = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
  if (!value.empty() && !parse_hex_bytes(value, s.firmware.data(), s.firmware.size())) return "expected 16 hex digits";
  return {};
}

std::string parse_frames(const std::string &value, Parsed &p) {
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
  p.settings.frames = it->second;
  return {};
}

// A number of seconds, 0 to a day. Not strtod: it follows the program's locale, whose decimal sign
// may be a comma (Qt sets the user's), and it also takes hex, exponents and leading blanks.
bool parse_seconds(const std::string &text, double &out) {
  const char *last = text.data() + text.size();
  double v = -1;
  const auto [end, error] = std::from_chars(text.data(), last, v, std::chars_format::fixed);
  if (error != std::errc() || end != last || !(v >= 0) || v > 86400) return false;
  out = v;
  return true;
}

// The faults of TARQEN_VCAM_FAIL: each a word, or NAME=S with a time in seconds.
constexpr std::pair<const char *, bool Faults::*> kFaultFlags[] = {
    {"open", &Faults::open},
    {"commit", &Faults::commit},
    {"status-request", &Faults::status_request},
    {"status-read", &Faults::status_read},
    {"firmware-read", &Faults::firmware_read},
    {"status-short", &Faults::status_short},
    {"controls", &Faults::controls},
    {"controls-hang", &Faults::controls_hang},
};
constexpr std::pair<const char *, std::optional<double> Faults::*> kFaultTimes[] = {
    {"unplug", &Faults::unplug_after_s},
    {"unplug-open", &Faults::unplug_after_open_s},
    {"return", &Faults::return_after_s},
};

std::string parse_fault(const std::string &fault, Faults &f) {
  for (const auto &[name, field] : kFaultFlags) {
    if (fault != name) continue;
    f.*field = true;
    return {};
  }
  const std::size_t equals = fault.find('=');
  const std::string name = fault.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : fault.substr(equals + 1);
  for (const auto &[time_name, field] : kFaultTimes) {
    if (equals == std::string::npos || name != time_name) continue;
    double seconds = 0;
    if (!parse_seconds(value, seconds)) return name + "=S needs S in seconds";
    f.*field = seconds;
    return {};
  }
  if (equals != std::string::npos && name == "cycles") {
    unsigned v = 0;
    const char *last = value.data() + value.size();
    const auto [end, error] = std::from_chars(value.data(), last, v);
    if (error != std::errc() || end != last || v == 0) return "cycles=N needs a whole number N of at least 1";
    f.cycles = v;
    return {};
  }
  return "unknown fault '" + fault + "'";
}

std::string parse_faults(const std::string &value, Parsed &p) {
  Faults f;
  if (!value.empty()) {
    for (const auto &fault : split(value, ',')) {
      if (std::string why = parse_fault(fault, f); !why.empty()) return why;
    }
  }
  p.settings.faults = f;
  return {};
}

struct Knob {
  const char *name;
  KnobParser parse;
};

// Every knob. The build reads the names from here (virtual_camera/CMakeLists.txt) to clear every
// knob from the tests' environment: each row's name a string literal, the table's end "};" on a
// line of its own. A new knob is a row (and its parser, when none of these fits).
constexpr Knob kKnobs[] = {
    {"TARQEN_VCAM_PRESENT", parse_switch<&Settings::present>},
    {"TARQEN_VCAM_ID", parse_id},
    {"TARQEN_VCAM_LOG", parse_log},
    {"TARQEN_VCAM_STATUS", parse_status},
    {"TARQEN_VCAM_FIRMWARE", parse_firmware},
    {"TARQEN_VCAM_FRAMES", parse_frames},
    {"TARQEN_VCAM_PACE", parse_switch<&Settings::pace>},
    {"TARQEN_VCAM_FAIL", parse_faults},
    {"TARQEN_VCAM_KERNEL_DRIVER", parse_switch<&Settings::kernel_driver>},
    {"TARQEN_VCAM_CAMERAS", parse_cameras},
    {"TARQEN_VCAM_LOCK_DIR", parse_lock_dir},
};

const Knob *find_knob(const std::string &name) {
  for (const Knob &knob : kKnobs) {
    if (name == knob.name) return &knob;
  }
  return nullptr;
}

bool is_knob(const std::string &name) { return find_knob(name) != nullptr; }

// Parses `value` for knob `name` into `p`; returns an explanation on failure. An empty value is the
// knob's default.
std::string parse_knob(const std::string &name, const std::string &value, Parsed &p) {
  const Knob *knob = find_knob(name);
  if (knob == nullptr) return "unknown knob";
  return knob->parse(value, p);
}

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

// The one copy of the knobs, shared by the environment and ScopedKnob. `raw` keeps each knob's
// text so that it can be put back later, and `parsed` is what that text means; apply_locked
// changes the two together.
struct State {
  Mutex mutex;  // guards everything below; a leaf under the camera model lock
  bool loaded TARQEN_GUARDED_BY(mutex) = false;
  std::map<std::string, std::string> raw TARQEN_GUARDED_BY(mutex);
  Parsed parsed TARQEN_GUARDED_BY(mutex);
  // Index of the next report in the script; it stops at the script's size.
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
  // The path last asked for, kept even if opening it failed, so the same failure is not tried and
  // reported again until the path changes.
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
    // Appending lets a log continue where it stopped when a ScopedKnob moves the transcript
    // elsewhere and its destructor moves it back.
    t.file = std::fopen(path.c_str(), "a");
    if (!t.file) std::fprintf(stderr, "tarqen_vcam: cannot open the transcript file %s\n", path.c_str());
  }
}

void ensure_defaults(State &s) TARQEN_REQUIRES(s.mutex) {
  if (!s.raw.empty()) return;
  for (const Knob &knob : kKnobs) {
    s.raw[knob.name] = "";
    knob.parse("", s.parsed);
  }
}

// Sets a knob whose value was already validated.
void apply_locked(State &s, const std::string &name, const std::string &value) TARQEN_REQUIRES(s.mutex) {
  parse_knob(name, value, s.parsed);
  s.raw[name] = value;
  // Setting the knob again restarts the script at its first report, also when a ScopedKnob
  // restores the old value.
  if (name == "TARQEN_VCAM_STATUS") s.status_next = 0;
  if (name == "TARQEN_VCAM_FAIL") s.fault_unplugs = 0;
}

// Set by log_lines under the transcript's mutex but taken without it, hence atomic.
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
    for (const Knob &knob : kKnobs) {
      const char *name = knob.name;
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

// Hands out a copy, which stays consistent while a ScopedKnob changes the knobs; two calls may
// return different values.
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
  // The last report repeats for good: with two reports the index goes 0, 1, 2 and the calls return
  // the first, the second, then the second again. The test for an empty script above keeps size()
  // - 1 from wrapping around.
  StatusReport r = script[std::min(s.status_next, script.size() - 1)];
  if (s.status_next < script.size()) ++s.status_next;
  return r;
}

bool fault_unplug_left() {
  State &s = state();
  MutexLock lock(s.mutex);
  const auto &cycles = s.parsed.settings.faults.cycles;
  // With cycles=2 this holds at counts 0 and 1 and fails at 2. Asking does not count;
  // count_fault_unplug does that separately.
  return !cycles || s.fault_unplugs < *cycles;
}

void count_fault_unplug() {
  State &s = state();
  MutexLock lock(s.mutex);
  ++s.fault_unplugs;
}

// Reads and clears in one step, so a request goes to one caller only. Requests not yet taken merge
// into one.
bool take_unplug_request() { return unplug_requested.exchange(false); }

// Holds the mutex for the whole batch, so lines from other threads cannot get in between.
void log_lines(const std::vector<std::string> &lines) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  for (const auto &line : lines) {
    // Works once: the prefix is dropped at the first match and must be armed again. This does not
    // depend on whether lines are kept in memory or in a file.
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
  // With no list the camera number is ignored; with one, at() throws for a number outside it.
  return s.cameras.empty() ? kDefaultSerial : s.cameras.at(static_cast<std::size_t>(camera));
}

std::vector<std::uint8_t> camera_ports(const Settings &s, int camera) {
  if (s.cameras.empty()) return {1};
  // A list of even one serial puts its camera behind the hub: camera 0 gets {1, 1}, camera 2 gets
  // {1, 3}.
  return {1, static_cast<std::uint8_t>(camera + 1)};
}

std::string camera_port_path(const Settings &s, int camera) {
  std::string path = "1-";
  const std::vector<std::uint8_t> ports = camera_ports(s, camera);
  // Builds "1-1" for {1} and "1-1.3" for {1, 3}.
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
  // The environment must be loaded first; otherwise a later first load could overwrite the value
  // set here.
  load_environment();
  if (!is_knob(name_)) throw std::invalid_argument("tarqen_vcam: unknown knob " + name_);
  State &s = state();
  std::string log_path;
  {
    MutexLock lock(s.mutex);
    Parsed trial = s.parsed;
    std::string why = parse_knob(name_, value, trial);
    // Thrown before anything is applied. As the constructor has not finished, the destructor does
    // not run, so there is nothing to restore.
    if (!why.empty()) throw std::invalid_argument("tarqen_vcam: " + name_ + "=" + value + ": " + why);
    previous_ = s.raw[name_];
    apply_locked(s, name_, value);
    log_path = s.parsed.log_path;
  }
  open_log(log_path);
  wake_all();
}

// The previous text was accepted once, so it is applied without a check. Two ScopedKnobs on the
// same knob must end in reverse order of creation, or the wrong value stays.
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

std::vector<std::string> knob_names() {
  std::vector<std::string> names;
  for (const Knob &knob : kKnobs) names.push_back(knob.name);
  return names;
}

// Lines logged before this call are not kept, so it has to come before the activity a test wants
// to look at.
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

// Empties the lines in memory only; the log file and an armed unplug prefix stay as they are.
void clear_transcript() {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  t.lines.clear();
}

// Replaces a prefix armed earlier, and an empty one disarms. Only lines logged from now on count;
// with several cameras, log_camera_line puts the port path in front, so the prefix must include
// it.
void unplug_after_line(const std::string &prefix) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  t.unplug_prefix = prefix;
}

// Looks for the whole line, not a prefix, among all kept lines, including those logged before the
// call. It needs keep_transcript_in_memory, or there is nothing to find.
bool wait_for_line(const std::string &line, std::chrono::milliseconds timeout) {
  Transcript &t = transcript_state();
  MutexLock lock(t.mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is fixed once, so wake-ups for other lines do not extend the wait. The last
  // search after a timeout catches a line that arrived just as time ran out.
  while (std::find(t.lines.begin(), t.lines.end(), line) == t.lines.end())
    if (!t.logged.wait_until(lock, deadline)) return std::find(t.lines.begin(), t.lines.end(), line) != t.lines.end();
  return true;
}

}  // namespace tarqen_vcam
