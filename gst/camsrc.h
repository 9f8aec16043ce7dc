// tarqencamsrc: the camera as a live GStreamer source of whole JPEG pictures, with its controls as
// properties (and brightness, contrast, hue and saturation through GstColorBalance), the focus
// trigger as the action signal "trigger-focus", and its status events and its loss and return as
// element messages on the bus.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define TARQEN_TYPE_CAM_SRC (tarqen_cam_src_get_type())
G_DECLARE_FINAL_TYPE(TarqenCamSrc, tarqen_cam_src, TARQEN, CAM_SRC, GstPushSrc)

G_END_DECLS
