#include "registration.h"

#include "camsrc.h"
#include "debug.h"
#include "device_provider.h"

GST_DEBUG_CATEGORY(tarqen_cam_src_debug);

gboolean tarqen_cam_register(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(tarqen_cam_src_debug, "tarqencamsrc", 0, "tarqen_cam camera source");
  // No rank for the element: a pipeline that asks for any camera (autovideosrc) should not claim
  // this one. The provider ranks as the kernel's cameras' does, so that monitors list it.
  return gst_element_register(plugin, "tarqencamsrc", GST_RANK_NONE, TARQEN_TYPE_CAM_SRC) &&
         gst_device_provider_register(plugin, "tarqencamdeviceprovider", GST_RANK_PRIMARY,
                                      TARQEN_TYPE_CAM_DEVICE_PROVIDER);
}
