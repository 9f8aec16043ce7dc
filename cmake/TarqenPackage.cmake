# The Debian packages (scripts/package): one per install component, split as Debian splits a library
# and its programs, so that a board user installs what they use and nothing else.
#   libtarqen-cam-dev   header, static library, pkg-config file, CMake package, the example
#   tarqen-cam-tools    tarqen_cam_ctl, tarqen_cam_stream and its systemd unit, the udev rule (applied
#                       at installation to a camera already attached)
#   tarqen-cam-demo     tarqen_cam_demo, the only one that brings OpenCV's windows
#   tarqen-cam-vcam     the virtual camera and tarqen_vcam_run, for testing programs without a camera
#   python3-tarqen-cam  the Python module, for the distribution's python3
#   gstreamer1.0-tarqen-cam  the GStreamer plugin (tarqencamsrc), named as Debian names plugins
# For the architecture the build targets: the machine's own, or the toolchain file's (scripts/package
# --arch armhf cross-builds them against a sysroot).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME tarqen-cam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TARQEN_PACKAGE_MAINTAINER "tarqen_cam maintainers <tarqen-cam@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARQEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from what the installed programs and libraries link, through dpkg-shlibdeps
# (scripts/package points it at the sysroot's libraries and dpkg database in a cross build).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # Debian's name for the target's architecture (armhf for arm-linux-gnueabihf).
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Where dpkg-shlibdeps finds the libraries the programs link: the sysroot's.
  set(_tarqen_lib ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_tarqen_lib} ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    ${_tarqen_lib}/blas ${_tarqen_lib}/lapack)
endif()

# Only the components this build installs something in (the programs it builds).
get_property(_tarqen_components GLOBAL PROPERTY TARQEN_PACKAGE_COMPONENTS)
set(CPACK_COMPONENTS_ALL ${_tarqen_components})

# Each description's first line is the synopsis; the rest the extended description.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "control library for a USB Video Class camera (development files)
tarqen_cam drives one model of USB Video Class camera through libuvc: it
streams its frames to a callback, sets its controls and vendor commands and
reports its status events, behind a plain C interface.
.
This package holds the static library, its header, a pkg-config file and a
CMake package, and a short example program built both ways.")
# What a program built against the static library needs beside it: libuvc's development files and
# what libuvc's pkg-config file asks for (libusb; libjpeg, which the library's file asks for), the
# pkg-config that both ways of building use to find libuvc, and the C++ runtime's development files,
# which a program in C does not otherwise get. libudev's too: libusb's pkg-config file names it for
# a static link (pkg-config --static), and libusb's development package does not bring it.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libuvc-dev, libusb-1.0-0-dev, libjpeg-dev, libudev-dev, pkg-config, libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "${TARQEN_PACKAGE_NAME_vcam}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools and HTTP server for a USB Video Class camera
tarqen_cam_ctl lists, reads and sets the camera's controls, reads its
firmware version, prints its status events and takes a snapshot, from the
shell and from scripts.
.
tarqen_cam_stream serves the camera over HTTP: an MJPEG stream and
snapshots, a page with the live picture and every control, the status
events and a JSON interface; a systemd unit runs it as a confined service.
.
A udev rule gives the camera to the user at the local desktop and to group
plugdev, so that these tools and the demo open it without root; installing
the package applies it to a camera already attached.")
# Applies the udev rule at installation (packaging/tarqen-cam-tools.postinst.in).
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/install/tools/postinst)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_demo})
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION video)
set(CPACK_DEBIAN_DEMO_DESCRIPTION "live picture and controls of a USB Video Class camera
tarqen_cam_demo shows the camera's live picture in a window (or, without a
display, writes it to a file once a second) and tries its controls from a
one-key menu on standard input.")
# The udev rule that lets it open the camera without root.
set(CPACK_DEBIAN_DEMO_PACKAGE_RECOMMENDS "${TARQEN_PACKAGE_NAME_tools} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_VCAM_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_vcam})
set(CPACK_DEBIAN_VCAM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VCAM_DESCRIPTION "virtual USB Video Class camera for testing without a camera
tarqen_vcam_run runs a program on a virtual camera instead of the USB bus:
a library that stands in for libusb and answers as the camera does, with
paced MJPEG and YUYV frames of a colour-bar picture, its controls and
vendor commands, and knobs for faults and unplugging.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one python3 version, the one its file name carries (cpython-311-...).
if(TARGET tarqen_cam_python)
  get_target_property(_tarqen_suffix tarqen_cam_python SUFFIX)
  if(_tarqen_suffix MATCHES "cpython-3([0-9]+)")
    math(EXPR _tarqen_next "${CMAKE_MATCH_1} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= 3.${CMAKE_MATCH_1}~), python3 (<< 3.${_tarqen_next}), python3-numpy")
  else()
    message(FATAL_ERROR "the Python module's file name '${_tarqen_suffix}' names no python3 version")
  endif()
endif()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for a USB Video Class camera
The tarqen_cam module drives the camera from Python: its frames, controls,
vendor commands and status events.")
set(CPACK_DEBIAN_GST_PACKAGE_NAME ${TARQEN_PACKAGE_NAME_gst})
set(CPACK_DEBIAN_GST_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GST_DESCRIPTION "GStreamer source element for a USB Video Class camera
tarqencamsrc gives any GStreamer pipeline the camera's pictures as JPEG, timed
at capture, at each size and frame rate the camera offers; its controls as
properties, its focus trigger as an action signal and its status events as
bus messages. A device provider lists the attached cameras.")
# The udev rule that lets it open the camera without root.
set(CPACK_DEBIAN_GST_PACKAGE_RECOMMENDS "${TARQEN_PACKAGE_NAME_tools} (= ${PROJECT_VERSION})")
include(CPack)
