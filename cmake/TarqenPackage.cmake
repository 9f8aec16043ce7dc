# The Debian package (scripts/package): one package with everything `cmake --install` puts down,
# for the architecture of the machine that builds it (armhf on the Pi, amd64 on a PC).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarqen-cam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB camera control library, its programs and a virtual camera")
set(CPACK_PACKAGE_DESCRIPTION "tarqen_cam drives one model of USB Video Class camera through libuvc.
This package holds the static library with its header, pkg-config file
and CMake package, the demo program tarqen_cam_demo, the command-line
tool tarqen_cam_ctl, the virtual camera with tarqen_vcam_run for testing
programs without a camera, and a udev rule that lets the desktop user
and group plugdev open the camera.")
set(TARQEN_PACKAGE_MAINTAINER "tarqen_cam maintainers <tarqen-cam@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARQEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies (libuvc0, the OpenCV and TurboJPEG libraries, ...) from what the installed
# programs and the virtual camera link, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building against the static library needs libuvc's header and its pkg-config file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libuvc-dev, libjpeg-dev, pkg-config")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
