// The plugin that GStreamer loads from its plugin directory.
#include "registration.h"
#include "tarqen_cam.h"

namespace {
gboolean plugin_init(GstPlugin *plugin) { return tarqen_cam_register(plugin); }
}  // namespace

// GST_PLUGIN_DEFINE names the plugin's package through this macro, as autotools would define it.
#define PACKAGE TARQEN_CAM_PLUGIN_PACKAGE

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tarqencam, TARQEN_CAM_PLUGIN_DESCRIPTION, plugin_init,
                  TARQEN_CAM_VERSION_STRING, TARQEN_CAM_PLUGIN_LICENSE, TARQEN_CAM_PLUGIN_PACKAGE,
                  TARQEN_CAM_PLUGIN_ORIGIN)
