// tarqen_cam_stream: the camera on the network. Serves its MJPEG stream, snapshots, a page with the
// live picture and every control, the status events and a JSON interface over HTTP. Binds to the
// library through its function record.
#include "cli.h"

int main(int argc, char **argv) { return tarqen_stream::run(argc, argv); }
