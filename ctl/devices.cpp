// tarqen_cam_ctl devices: the attached cameras, as the library lists them.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace tarqen_ctl {
namespace {

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// What the listing leaves empty (a camera that could not be opened to read it) shows as "-", so
// that every text line has its five fields.
std::string or_dash(const char *text) { return *text != '\0' ? text : "-"; }

}  // namespace

int run_devices(const Options &options) {
  // Asked again with room for all when more are attached than fitted (one may come meanwhile).
  std::vector<QuorvaDeviceInfo> cameras(8);
  int count = quorva_listDevices(cameras.data(), static_cast<int>(cameras.size()));
  while (count > static_cast<int>(cameras.size())) {
    cameras.resize(static_cast<std::size_t>(count));
    count = quorva_listDevices(cameras.data(), static_cast<int>(cameras.size()));
  }
  if (count < 0) {
    std::fprintf(stderr, "tarqen_cam_ctl: USB could not be started\n");
    return kExitCamera;
  }
  if (count == 0) {
    std::fprintf(stderr, "tarqen_cam_ctl: no camera found\n");
    return kExitCamera;
  }
  cameras.resize(static_cast<std::size_t>(count));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const QuorvaDeviceInfo &camera : cameras) {
    const std::string ids = hex4(camera.vendor_id) + ":" + hex4(camera.product_id);
    if (options.json) {
      list.push_back({{"port", camera.port},
                      {"bus", camera.bus},
                      {"address", camera.address},
                      {"id", ids},
                      {"serial", camera.serial},
                      {"product", camera.product}});
    } else {
      std::printf("%s %s %03u:%03u %s %s\n", camera.port, ids.c_str(), camera.bus, camera.address,
                  or_dash(camera.serial).c_str(), or_dash(camera.product).c_str());
    }
  }
  // The strings are the camera's bytes; one that is not UTF-8 becomes U+FFFD in JSON.
  if (options.json) {
    std::printf("%s\n", nlohmann::ordered_json{{"devices", list}}
                            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                            .c_str());
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace tarqen_ctl
