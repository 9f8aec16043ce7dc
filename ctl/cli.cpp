/*
 * Turns the command line into one call of a run_ function and the result of that call into the
 * exit status. CLI11 first fills local variables, so input the parser rejects ends with kExitUsage
 * before a camera is chosen or a command starts. What follows depends on its order: the deadline
 * is set, the device choice is applied, the QuorvaApi table is filled, and only then does the
 * chosen command run inside run_bounded. Help, version and command results leave through
 * finish_output, while usage errors return directly.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "connection.h"
#include "controls.h"
#include "output.h"
#include "supervisor.h"
#include "tarqen_cam.h"

namespace tarqen_ctl {
namespace {

// The same examples stand in README.md's section on this program.
constexpr const char *kExamples = R"(Examples:
  tarqen_cam_ctl list
  tarqen_cam_ctl get brightness focus-auto
  tarqen_cam_ctl set brightness=10 auto-white-balance=off white-balance=4000
  tarqen_cam_ctl set exposure=9 ae-lock=on
  tarqen_cam_ctl --json get exposure
  tarqen_cam_ctl focus
  tarqen_cam_ctl firmware
  tarqen_cam_ctl formats
  tarqen_cam_ctl watch --seconds 10
  tarqen_cam_ctl snapshot bars.jpg --size 640x480
  tarqen_cam_ctl devices
  tarqen_cam_ctl --device serial:VC0002 get brightness

Exit status: 0 done; 1 no camera, or the camera refused or did not answer in time,
or the answer could not be written; 2 bad input (nothing was sent); 128 plus the
signal's number when a signal ended it (130 Ctrl-C, 129 SIGHUP, 143 SIGTERM; 141
when the reader of the output went away); watch ended by Ctrl-C is done (0).)";

// CLI::PositiveNumber's message names the whole range of a double.
const CLI::Validator kPositiveSeconds(
    [](std::string &text) -> std::string {
      double value = 0;
      // An empty string tells CLI11 that the value passed. NaN and 0 fail the comparison with 0;
      // infinity passes it and needs the isfinite test, since no deadline could be worked out from
      // it.
      if (CLI::detail::lexical_cast(text, value) && value > 0 && std::isfinite(value)) return {};
      return "'" + text + "' is not a positive number of seconds";
    },
    "SECONDS");

std::string commands_of(const CLI::App &app) {
  std::string names;
  // The filter that accepts everything makes CLI11 return the declared commands; without a filter,
  // get_subcommands returns only those found on the command line, which is how the error handling
  // in run uses it.
  for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; })) {
    if (!names.empty()) names += ", ";
    names += command->get_name();
  }
  return names;
}

}  // namespace

int run(int argc, char **argv) {
  // Comes first because a newly opened file gets the lowest free descriptor: with 0, 1 or 2
  // closed, a later open could take that number and receive text meant for the terminal.
  reopen_closed_standard_descriptors();
  // Before any thread exists, so that every thread the library starts inherits the handling.
  install_signal_handlers();

  CLI::App app{
      "Lists, reads and sets the camera's controls, reads its firmware version and status "
      "events, and takes a snapshot.",
      "tarqen_cam_ctl"};
  app.footer(kExamples);
  app.require_subcommand(1, 1);
  // --json, --timeout and --verbose are taken before or after the command.
  app.fallthrough();

  // CLI11 keeps references to this and the other variables bound below and writes to them during
  // parse, so they are declared in run's own scope. An option that is not given leaves its
  // variable's initial value.
  Options options;
  app.add_flag("--json", options.json, "Answer in JSON: one object, or one per line for watch");
  app.add_option("--timeout", options.timeout_seconds,
                 "Seconds to wait for the camera, its stream, a status report or a frame")
      ->check(kPositiveSeconds)
      ->capture_default_str();
  app.add_flag("-v,--verbose", options.verbose, "Show the library's progress lines on standard error");
  // Stays empty without --device, and then quorva_selectDevice is not called at all.
  std::optional<std::string> device;
  app.add_option("--device", device,
                 "Which camera: serial:S, port:B-P.P (as in /sys/bus/usb/devices) or id:VVVV:PPPP, "
                 "comma-separated (default: TARQEN_CAM_DEVICE, else the first camera)")
      ->type_name("CHOICE");
  app.set_version_flag("--version", "tarqen_cam_ctl " TARQEN_CAM_VERSION_STRING, "Print the version and exit");

  const std::string controls = "Controls: " + tarqen_session::control_names() + ".";

  CLI::App *list = app.add_subcommand("list", "Every control: NAME VALUE (default D, min MIN, max MAX)");

  // Not marked required, so a bare "get" is valid and hands run_get an empty list.
  std::vector<std::string> names;
  CLI::App *get = app.add_subcommand(
      "get", "Print NAME=VALUE for each control named, or for every readable one (an answer set takes back)");
  get->add_option("NAME", names, controls);

  std::vector<std::string> assignments;
  CLI::App *set =
      app.add_subcommand("set", "Set each control, then print NAME=VALUE as the camera reports it afterwards");
  set->add_option("NAME=VALUE", assignments,
                  controls +
                      " Switches take on/off/1/0/true/false, power-line off/50hz. Setting "
                      "focus-position switches focus-auto off.")
      ->required();

  CLI::App *focus = app.add_subcommand("focus", "Trigger a one-shot focus and print the status events until focused");
  CLI::App *firmware = app.add_subcommand("firmware", "Print the firmware version (16 hex digits)");
  CLI::App *formats = app.add_subcommand("formats", "Print each stream format and size: MJPEG 1024x768 30,15");

  // Empty means no time limit was given; 0 cannot stand for that, as kPositiveSeconds rejects it.
  std::optional<double> seconds;
  CLI::App *watch = app.add_subcommand("watch", "Print status events as they arrive (NAME VALUE), until SIGINT");
  watch->add_option("--seconds", seconds, "Stop after this many seconds")->check(kPositiveSeconds);

  std::string path;
  std::string size = "1024x768";
  CLI::App *snapshot = app.add_subcommand("snapshot", "Write the camera's next whole MJPEG frame as a JPEG file");
  snapshot
      ->add_option("FILE", path, "Where to write the picture; - for standard output (nothing else is written there)")
      ->required();
  snapshot->add_option("--size", size, "WIDTHxHEIGHT, one of the MJPEG sizes the camera offers")->capture_default_str();

  CLI::App *devices =
      app.add_subcommand("devices", "List the attached cameras: PORT VVVV:PPPP BUS:ADDRESS SERIAL PRODUCT");

  // The help and version exceptions derive from CLI::ParseError, so their handlers must stay ahead
  // of the general one, or --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return finish_output(app.exit(e));
  } catch (const CLI::CallForAllHelp &e) {
    return finish_output(app.exit(e));
  } catch (const CLI::CallForVersion &e) {
    return finish_output(app.exit(e));
  } catch (const CLI::ParseError &e) {
    // Whatever CLI11 could not place says best what was wrong.
    const std::vector<std::string> extra = app.remaining();
    // A mistyped command such as "bogus" also leaves the required command missing, and CLI11's
    // message may mention only that, hence the look at the leftover words. The dash test goes
    // first so that "--bogus" without a command is reported as an option. A known command with a
    // missing argument, such as "set" alone, has no leftovers and gets CLI11's own text.
    const bool commandless = app.get_subcommands().empty();
    if (!extra.empty() && extra.front().rfind('-', 0) == 0) {
      std::fprintf(stderr, "tarqen_cam_ctl: unknown option '%s'\n", extra.front().c_str());
    } else if (!extra.empty() && commandless) {
      std::fprintf(stderr, "tarqen_cam_ctl: unknown command '%s' (commands: %s)\n", extra.front().c_str(),
                   commands_of(app).c_str());
    } else if (commandless) {
      std::fprintf(stderr, "tarqen_cam_ctl: no command given (commands: %s)\n", commands_of(app).c_str());
    } else {
      std::fprintf(stderr, "tarqen_cam_ctl: %s\n", e.what());
    }
    return kExitUsage;
  }
  // Taken once, after parsing, so that the command and run_bounded work to the same point in time
  // instead of each starting its own count.
  options.deadline = deadline_after(options.timeout_seconds);
  // The library says what is wrong with the choice on standard error.
  if (device && !quorva_selectDevice(device->c_str())) {
    std::fprintf(stderr, "tarqen_cam_ctl: --device '%s' is not a device choice\n", device->c_str());
    return kExitUsage;
  }

  QuorvaApi api;
  init_Quorva(&api);
  // The lambda captures by reference, so api, options and the parsed values must outlive its run.
  const int status = run_bounded(api, options.deadline, options.timeout_seconds, [&]() -> int {
    // Caught here so that the stack unwinds: the connection's destructor gives the camera back.
    try {
      if (list->parsed()) return run_list(api, options);
      if (get->parsed()) return run_get(api, options, names);
      if (set->parsed()) return run_set(api, options, assignments);
      if (focus->parsed()) return run_focus(api, options);
      if (firmware->parsed()) return run_firmware(api, options);
      if (formats->parsed()) return run_formats(api, options);
      if (watch->parsed()) return run_watch(api, options, seconds);
      if (snapshot->parsed()) return run_snapshot(api, options, path, size);
      if (devices->parsed()) return run_devices(options);
    } catch (const std::exception &e) {
      complain(e.what());
      return kExitCamera;
    }
    // Not reached after a successful parse, which requires a command; it gives the lambda a value
    // on every path.
    return kExitUsage;
  });
  // The status passes through here last, so that output that could not be written can still change
  // the exit status.
  return finish_output(status);
}

}  // namespace tarqen_ctl
