// The element's debug category (GST_DEBUG=tarqencamsrc:5), which the library's progress lines
// also go to.
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(tarqen_cam_src_debug);
#define GST_CAT_DEFAULT tarqen_cam_src_debug
