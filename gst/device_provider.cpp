/*
 * Turns the library's list of attached cameras into GStreamer devices for a device monitor. A
 * probe takes a snapshot of the bus, picks for each camera a choice string that tells it from the
 * others in that snapshot, and wraps it in a device with a readable name, caps and properties. The
 * device keeps that string, and when asked for an element it passes it on as the device property,
 * so the pipeline opens the camera that was listed.
 */
#include "device_provider.h"

#include <cstdio>
#include <string>
#include <vector>

#include "tarqen_cam.h"

struct _TarqenCamDeviceProvider {
  GstDeviceProvider parent;
};

// GObject casts between this struct and GstDevice by address, so the parent must stay the first
// member.
struct _TarqenCamDevice {
  GstDevice parent;
  // What the element's device property takes to open this camera.
  gchar *choice;
};

G_DEFINE_TYPE(TarqenCamDeviceProvider, tarqen_cam_device_provider, GST_TYPE_DEVICE_PROVIDER)
G_DEFINE_TYPE(TarqenCamDevice, tarqen_cam_device, GST_TYPE_DEVICE)

namespace {

std::string hex4(unsigned value) {
  // IDs are 16 bits wide, so the text is four digits and a terminator: 0x1a2 gives "01a2".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// The serial number follows the camera to another socket, so it names the camera when no other
// attached camera shares it; the port path otherwise.
std::string choice_for(const QuorvaDeviceInfo &camera, const std::vector<QuorvaDeviceInfo> &all) {
  if (camera.serial[0] != '\0') {
    int sharing = 0;
    // The count includes the camera itself, so 1 means unique. Two cameras with serial VC0001 on
    // ports 1-1 and 1-2 both count 2 and become "port:1-1" and "port:1-2".
    for (const QuorvaDeviceInfo &other : all) sharing += std::string(other.serial) == camera.serial ? 1 : 0;
    if (sharing == 1) return std::string("serial:") + camera.serial;
  }
  return std::string("port:") + camera.port;
}

GstDevice *device_for(const QuorvaDeviceInfo &camera, const std::string &choice) {
  const std::string product = camera.product[0] != '\0' ? camera.product : "tarqen_cam camera";
  std::string name = product + " (port " + camera.port;
  if (camera.serial[0] != '\0') name += std::string(", serial ") + camera.serial;
  name += ")";
  // The sizes are the camera's to tell, which it does only once opened: a listing opens none.
  GstCaps *caps = gst_caps_from_string(
      "image/jpeg, width = (int) [ 1, 65535 ], height = (int) [ 1, 65535 ], "
      "framerate = (fraction) [ 1/1, 1000/1 ]");
  GstStructure *properties =
      gst_structure_new("tarqen-cam-device", "device.api", G_TYPE_STRING, "tarqen_cam", "device.bus", G_TYPE_STRING,
                        "usb", "device.bus_path", G_TYPE_STRING, camera.port, "device.serial", G_TYPE_STRING,
                        camera.serial, "device.product.name", G_TYPE_STRING, camera.product, "device.vendor.id",
                        G_TYPE_STRING, hex4(camera.vendor_id).c_str(), "device.product.id", G_TYPE_STRING,
                        hex4(camera.product_id).c_str(), "device.choice", G_TYPE_STRING, choice.c_str(), nullptr);
  auto *device = TARQEN_CAM_DEVICE(g_object_new(TARQEN_TYPE_CAM_DEVICE, "display-name", name.c_str(), "caps", caps,
                                                "device-class", "Video/Source", "properties", properties, nullptr));
  device->choice = g_strdup(choice.c_str());
  // The device holds its own caps reference and its own copy of the structure, so the local ones
  // are released here.
  gst_caps_unref(caps);
  gst_structure_free(properties);
  return GST_DEVICE(device);
}

GList *probe(GstDeviceProvider *) {
  // Asked again with room for all when more are attached than fitted (one may come meanwhile).
  std::vector<QuorvaDeviceInfo> cameras(8);
  int count = quorva_listDevices(cameras.data(), static_cast<int>(cameras.size()));
  while (count > static_cast<int>(cameras.size())) {
    cameras.resize(static_cast<std::size_t>(count));
    count = quorva_listDevices(cameras.data(), static_cast<int>(cameras.size()));
  }
  // Drops the unfilled entries, so 3 cameras in 8 slots leave 3; a count of -1, when USB cannot be
  // started, gives an empty list.
  cameras.resize(static_cast<std::size_t>(count > 0 ? count : 0));
  GList *devices = nullptr;
  for (const QuorvaDeviceInfo &camera : cameras) {
    // A new device carries a floating reference; sinking it gives the list a full one, which
    // passes to the caller with the list.
    devices = g_list_append(devices, gst_object_ref_sink(device_for(camera, choice_for(camera, cameras))));
  }
  return devices;
}

GstElement *create_element(GstDevice *device, const gchar *name) {
  GstElement *element = gst_element_factory_make("tarqencamsrc", name);
  // The factory returns null when the element cannot be made, and that null is passed on to the
  // caller.
  if (element != nullptr) g_object_set(element, "device", TARQEN_CAM_DEVICE(device)->choice, nullptr);
  return element;
}

void device_finalize(GObject *object) {
  g_free(TARQEN_CAM_DEVICE(object)->choice);
  // The parent's finalize runs last, after this type has freed its own string.
  G_OBJECT_CLASS(tarqen_cam_device_parent_class)->finalize(object);
}

}  // namespace

static void tarqen_cam_device_provider_class_init(TarqenCamDeviceProviderClass *klass) {
  auto *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
  provider_class->probe = probe;
  gst_device_provider_class_set_static_metadata(provider_class, "tarqen_cam camera provider", "Source/Video",
                                                "Lists the attached tarqen_cam cameras without claiming any",
                                                "tarqen_cam maintainers <tarqen-cam@example.org>");
}

static void tarqen_cam_device_provider_init(TarqenCamDeviceProvider *) {}

static void tarqen_cam_device_class_init(TarqenCamDeviceClass *klass) {
  GST_DEVICE_CLASS(klass)->create_element = create_element;
  G_OBJECT_CLASS(klass)->finalize = device_finalize;
}

static void tarqen_cam_device_init(TarqenCamDevice *) {}
