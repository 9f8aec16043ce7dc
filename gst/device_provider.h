// The cameras attached now, for GstDeviceMonitor (gst-device-monitor-1.0 Video/Source): each with
// its port, serial number and product, and a tarqencamsrc that chooses it. Listing opens each
// camera only to read its strings: none is claimed, so one that a pipeline streams is listed too.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define TARQEN_TYPE_CAM_DEVICE_PROVIDER (tarqen_cam_device_provider_get_type())
G_DECLARE_FINAL_TYPE(TarqenCamDeviceProvider, tarqen_cam_device_provider, TARQEN, CAM_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define TARQEN_TYPE_CAM_DEVICE (tarqen_cam_device_get_type())
G_DECLARE_FINAL_TYPE(TarqenCamDevice, tarqen_cam_device, TARQEN, CAM_DEVICE, GstDevice)

G_END_DECLS
