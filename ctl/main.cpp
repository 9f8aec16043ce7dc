// tarqen_cam_ctl: every control, vendor command, status event and a snapshot of the camera, from
// the shell and from scripts. Binds to the library through its function record.
#include "cli.h"
#include "connection.h"

int main(int argc, char **argv) { return tarqen_ctl::status_after(tarqen_ctl::run(argc, argv)); }
