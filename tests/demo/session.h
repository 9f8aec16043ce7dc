// Scripted sessions of the demo program on the virtual camera: the demo runs as a child process
// (a build of the demo linked with the virtual camera), its standard input a pipe, and the test
// reads what it prints and what the camera was sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace tarqen_test {

// The menu as printed, line feeds included.
extern const std::string kMenu;

// The focus trigger on the wire (unit 1, selector 8).
extern const std::string kFocusTrigger;

// What the demo says on standard error when it has no preview window, for `reason`, and writes the
// preview to `file`.
std::string headless_notice(const std::string &file,
                            const std::string &reason = "neither DISPLAY nor WAYLAND_DISPLAY is set");

// The demo's lines when the camera leaves and when it is back.
extern const std::string kDemoCameraGone;
extern const std::string kDemoCameraBack;
// Lines the worker thread and the status poll print whenever they happen, so they can land
// anywhere among the menu's lines.
bool is_asynchronous(const std::string &line);
// Standard output without those lines: what the menu loop itself printed, in order.
std::string menu_loop_output(const std::string &out);

// Empty when the camera's transcript ends with the camera given back: the stream stopped after its
// last start, every interface taken from its kernel driver since the last unplug given back, every
// handle closed and the close the last event. Otherwise what is wrong.
std::string camera_given_back(const std::vector<std::string> &transcript);
// What the camera or the demo reported on standard error besides `notice`: a leftover at exit, a
// connection that did not end.
std::string reports(const std::string &err, const std::string &notice = "");

class DemoSession : public ::testing::Test {
 protected:
  // Starts the demo with no display, the camera's transcript and the preview file in a scratch
  // directory, and `env` ("NAME=value") on top; `launcher` (a program and its arguments) runs it
  // when given, as `nohup` does.
  void start(const std::vector<std::string> &env = {}, const Descriptors &descriptors = {},
             const std::vector<std::string> &launcher = {});
  ChildProcess &demo() { return *demo_; }
  std::string transcript_path() const { return dir_.path() + "/vcam.log"; }
  std::string preview_path() const { return dir_.path() + "/preview.jpg"; }
  std::vector<std::string> transcript();

  // Waits until the camera started sending the stream the demo asks for.
  void wait_streaming();
  // Waits until the menu has been printed `count` times in all.
  void wait_menus(std::size_t count);
  // Types `keys`, then waits until the menu has been printed `menus` times in all.
  void type(const std::string &keys, std::size_t menus);
  // Types q and waits for the demo to end; its exit status.
  int quit();

  ScratchDir dir_;
  std::unique_ptr<ChildProcess> demo_;
};

}  // namespace tarqen_test
