// Test interface of the virtual camera (libtarqen_vcam.so).
//
// The virtual camera replaces libusb-1.0 underneath the real libuvc and answers as the camera does.
// Its state is process-wide and lives as long as the process, like a powered camera's. Tests link
// the shared object ahead of libuvc and use this interface to set knobs, read the request log and
// check that nothing was leaked. Knob names and values are those of the TARQEN_VCAM_* environment
// variables documented in virtual_camera/README.md; both reach the same settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarqen_vcam {

// Sets one knob for the life of the guard and restores the previous value when it ends.
// `name` is the environment variable's name ("TARQEN_VCAM_FAIL", ...), `value` is parsed exactly as
// the environment value is. Throws std::invalid_argument for an unknown name or a bad value.
// Takes effect at once (TARQEN_VCAM_PRESENT and TARQEN_VCAM_ID at the next device listing).
class ScopedKnob {
 public:
  ScopedKnob(std::string name, const std::string &value);
  ~ScopedKnob();
  ScopedKnob(const ScopedKnob &) = delete;
  ScopedKnob &operator=(const ScopedKnob &) = delete;

 private:
  std::string name_;
  std::string previous_;
};

// Every knob's name, in the order the environment is read. The build clears each of them from
// the environment of every test, so no test file keeps a copy of the list.
std::vector<std::string> knob_names();

// Resources that libuvc holds in the virtual camera right now.
struct Counters {
  int contexts = 0;        // libusb contexts not yet exited
  int open_handles = 0;    // device handles not yet closed
  int live_transfers = 0;  // transfers allocated and not yet freed
  int device_refs = 0;     // references on devices beyond those each context keeps itself
  int claimed_interfaces = 0;
};
Counters counters();

// The transcript (the lines TARQEN_VCAM_LOG receives), since process start or the last clear.
// Kept in memory only in a program that includes this header: including it turns the in-memory
// transcript on before main runs (below), so a test sees every line from the start. A program run
// on the camera without this interface (the demo under LD_PRELOAD, a user's own program) keeps no
// line in memory however long it runs; TARQEN_VCAM_LOG still receives every line.
std::vector<std::string> transcript();
void clear_transcript();

// Waits until a transcript line equal to `line` has been logged since the last clear.
// Returns false when `timeout` passes first.
bool wait_for_line(const std::string &line, std::chrono::milliseconds timeout);

// Number of complete frames the camera has sent since process start.
std::uint64_t frames_sent();

// The current value of a standard control, as the camera holds it (entity 3 = processing unit,
// 2 = camera terminal; selector as the UVC standard numbers it), and a way to change it as if the
// camera had changed it by itself. Throws std::invalid_argument for an unknown control or a value
// outside its range.
std::int32_t control_value(std::uint8_t entity, std::uint8_t selector);
void set_control_value(std::uint8_t entity, std::uint8_t selector, std::int32_t value);

// The auto-exposure lock as the camera last stored it (true = locked).
bool exposure_locked();

// The camera leaves the bus now, as the `unplug=S` fault does; replug() brings it back as a new
// device (the `return=S` fault does so by itself).
void unplug();
void replug();

// The camera leaves the bus right after the next transcript line that starts with `prefix` is
// logged, on the thread that made it and before that thread's call returns (say "ctrl 21 01 0100"
// for the first probe of a negotiation, "stream start" for the moment the stream is switched on,
// "detach 0" for the claim that uvc_open makes). Arms once; a later call replaces the prefix, an
// empty one disarms.
void unplug_after_line(const std::string &prefix);

// Turns the in-memory transcript on for the rest of the process; see transcript().
void keep_transcript_in_memory();

#ifndef TARQEN_VCAM_BUILDING
// One per program (an inline variable), initialised before main: shared objects, the virtual
// camera among them, are initialised before the program's own variables.
inline const bool transcript_kept_in_memory = (keep_transcript_in_memory(), true);
#endif

}  // namespace tarqen_vcam
