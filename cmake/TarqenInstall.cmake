# What `cmake --install` puts under the prefix (GNUInstallDirs layout):
#   include/tarqen_cam.h, lib/libtarqen_cam.a       the library (the internal header stays behind)
#   lib/pkgconfig/tarqen_cam.pc                      pkg-config file
#   lib/cmake/tarqen_cam/                            CMake package (tarqen_cam::tarqen_cam)
#   lib/udev/rules.d/60-tarqen-cam.rules             access to the camera without root
#   bin/tarqen_cam_demo, bin/tarqen_cam_ctl          the programs, where they are built
#   bin/tarqen_cam_stream, lib/systemd/system/tarqen-cam-stream.service
#   lib/tarqen_cam/libtarqen_vcam.so, bin/tarqen_vcam_run
#                                                    the virtual camera, for other programs' tests
# Included once every target exists.
include(CMakePackageConfigHelpers)

set(TARQEN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarqen_cam)
# Private to this package: not on the dynamic linker's path, reached through tarqen_vcam_run only.
set(TARQEN_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tarqen_cam)

install(TARGETS tarqen_cam EXPORT tarqen_cam_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tarqen_cam_targets
  NAMESPACE tarqen_cam::
  FILE tarqen_camTargets.cmake
  DESTINATION ${TARQEN_CMAKE_PACKAGE_DIR})
# The build tree is a package too, as fmt's is: a project configured with
# -Dtarqen_cam_DIR=<this build>/install links the library where this build leaves it, without an
# install. The package files there are the installed ones; only the targets file differs.
export(EXPORT tarqen_cam_targets
  NAMESPACE tarqen_cam::
  FILE ${PROJECT_BINARY_DIR}/install/tarqen_camTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/tarqen_camConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/tarqen_camConfig.cmake
  INSTALL_DESTINATION ${TARQEN_CMAKE_PACKAGE_DIR})
# A new major version may change the function record; minor versions only add.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/tarqen_camConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/tarqen_camConfig.cmake
  ${PROJECT_BINARY_DIR}/install/tarqen_camConfigVersion.cmake
  DESTINATION ${TARQEN_CMAKE_PACKAGE_DIR})

# pkg-config: the static library's own needs go in Libs: threads as CMake found them (nothing where
# the C library has them) and the C++ runtime that a C program's link does not bring
# (TARQEN_CXX_RUNTIME, from library/CMakeLists.txt).
list(TRANSFORM TARQEN_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE _tarqen_pc_runtime)
list(JOIN _tarqen_pc_runtime " " _tarqen_pc_runtime)
string(STRIP "${CMAKE_THREAD_LIBS_INIT} ${_tarqen_pc_runtime}" TARQEN_PC_LIBS)
file(RELATIVE_PATH TARQEN_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TARQEN_PC_PREFIX_FROM_PCDIR "${TARQEN_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/tarqen_cam.pc.in
  ${PROJECT_BINARY_DIR}/install/tarqen_cam.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/tarqen_cam.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The udev rule matches the IDs the library is built for. udev reads lib/udev/rules.d under /usr
# (the Debian package's prefix) whatever the multiarch library directory is.
foreach(id VENDOR PRODUCT)
  if(NOT CAMERA_${id}_ID MATCHES "^0[xX][0-9a-fA-F]+$")
    message(FATAL_ERROR "CAMERA_${id}_ID must be a hex number written 0x..., not '${CAMERA_${id}_ID}'")
  endif()
  math(EXPR _tarqen_id "${CAMERA_${id}_ID}" OUTPUT_FORMAT HEXADECIMAL)
  if(_tarqen_id GREATER 65535)
    message(FATAL_ERROR "CAMERA_${id}_ID ${CAMERA_${id}_ID} does not fit in the 16 bits of a USB ID")
  endif()
  # sysfs writes the IDs as four lower-case hex digits without 0x.
  string(SUBSTRING "${_tarqen_id}" 2 -1 _tarqen_id)
  string(TOLOWER "${_tarqen_id}" _tarqen_id)
  string(LENGTH "${_tarqen_id}" _tarqen_length)
  while(_tarqen_length LESS 4)
    string(PREPEND _tarqen_id 0)
    math(EXPR _tarqen_length "${_tarqen_length} + 1")
  endwhile()
  set(TARQEN_UDEV_${id} ${_tarqen_id})
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/60-tarqen-cam.rules.in
  ${PROJECT_BINARY_DIR}/install/60-tarqen-cam.rules @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/60-tarqen-cam.rules DESTINATION lib/udev/rules.d)

# The programs, where they are built.
foreach(program tarqen_cam_demo tarqen_cam_ctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# tarqen_cam_stream and its systemd unit, which systemd reads from lib/systemd/system under /usr
# and /usr/local alike.
if(TARGET tarqen_cam_stream)
  install(TARGETS tarqen_cam_stream RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/tarqen-cam-stream.service.in
    ${PROJECT_BINARY_DIR}/install/tarqen-cam-stream.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/tarqen-cam-stream.service DESTINATION lib/systemd/system
    COMPONENT tools)
endif()

# The virtual camera and its wrapper. The build tree gets the same wrapper in bin/, pointing at
# the library where the build leaves it.
if(TARGET tarqen_vcam)
  install(TARGETS tarqen_vcam LIBRARY DESTINATION ${TARQEN_PRIVATE_LIBDIR})
  file(RELATIVE_PATH TARQEN_VCAM_RUN_LIBDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${TARQEN_PRIVATE_LIBDIR})
  configure_file(${PROJECT_SOURCE_DIR}/virtual_camera/tarqen_vcam_run.in
    ${PROJECT_BINARY_DIR}/install/tarqen_vcam_run @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/install/tarqen_vcam_run DESTINATION ${CMAKE_INSTALL_BINDIR})

  get_target_property(_tarqen_vcam_dir tarqen_vcam BINARY_DIR)
  file(RELATIVE_PATH TARQEN_VCAM_RUN_LIBDIR ${PROJECT_BINARY_DIR}/bin ${_tarqen_vcam_dir})
  configure_file(${PROJECT_SOURCE_DIR}/virtual_camera/tarqen_vcam_run.in
    ${PROJECT_BINARY_DIR}/bin/tarqen_vcam_run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
