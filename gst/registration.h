// Registers tarqencamsrc and its device provider with `plugin`: the plugin's init, and the tests',
// which register the same code statically (gst_plugin_register_static).
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

gboolean tarqen_cam_register(GstPlugin *plugin);

#define TARQEN_CAM_PLUGIN_NAME "tarqencam"
#define TARQEN_CAM_PLUGIN_DESCRIPTION "The tarqen_cam camera: its pictures, controls and status events"
#define TARQEN_CAM_PLUGIN_LICENSE "BSD"
#define TARQEN_CAM_PLUGIN_PACKAGE "gstreamer1.0-tarqen-cam"
#define TARQEN_CAM_PLUGIN_ORIGIN "https://example.org/tarqen-cam"

G_END_DECLS
