// The commands of tarqen_cam_ctl. Each writes its answer on standard output (text, or one JSON
// value per line with --json), reports trouble as one line on standard error and returns the
// process's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "exit_status.h"
#include "tarqen_cam.h"

namespace tarqen_ctl {

struct Options {
  bool json = false;
  bool verbose = false;
  // Bounds the whole command, counted from the start of the program: the connection and what the
  // command waits for once connected (a status report, focus, a frame). watch, once connected,
  // runs for its own --seconds.
  double timeout_seconds = 5;
  Clock::time_point deadline;
};

int run_list(const QuorvaApi &api, const Options &options);
int run_get(const QuorvaApi &api, const Options &options, const std::vector<std::string> &names);
int run_set(const QuorvaApi &api, const Options &options, const std::vector<std::string> &assignments);
int run_focus(const QuorvaApi &api, const Options &options);
int run_firmware(const QuorvaApi &api, const Options &options);
int run_formats(const QuorvaApi &api, const Options &options);
// Without `seconds`, until a quit signal.
int run_watch(const QuorvaApi &api, const Options &options, std::optional<double> seconds);
int run_snapshot(const QuorvaApi &api, const Options &options, const std::string &path, const std::string &size);
// The attached cameras, whichever --device chose: PORT VVVV:PPPP BUS:ADDRESS SERIAL PRODUCT.
int run_devices(const Options &options);

}  // namespace tarqen_ctl
