# What `cmake --install` puts under the prefix (GNUInstallDirs layout), by component (one Debian
# package each, cmake/TarqenPackage.cmake):
#   dev    include/tarqen_cam.h, lib/libtarqen_cam.a     the library (the internal header stays behind)
#          lib/pkgconfig/tarqen_cam.pc                    pkg-config file
#          lib/cmake/tarqen_cam/                          CMake package (tarqen_cam::tarqen_cam)
#          share/doc/<package>/examples/                  the example, built both ways
#   tools  bin/tarqen_cam_ctl, bin/tarqen_cam_stream      the shell tool and the HTTP server, where built
#          lib/systemd/system/tarqen-cam-stream.service   the server's systemd unit
#          lib/systemd/system/tarqen-cam-stream.socket    its socket, for starting it at the first connection
#          lib/udev/rules.d/60-tarqen-cam.rules           access to the camera without root
#   demo   bin/tarqen_cam_demo                            the demo, where it is built
#   vcam   lib/tarqen_cam/libtarqen_vcam.so, bin/tarqen_vcam_run
#                                                         the virtual camera, for other programs' tests
#   python the Python module (python/CMakeLists.txt installs it)
#   gst    lib/<multiarch>/gstreamer-1.0/libgsttarqencam.so
#                                                         the GStreamer plugin, where it is built
# and in each component its programs' manual pages (share/man/man1, from man/) and
# share/doc/<package>/ with the copyright file and the changelog. Included once every target exists.
include(CMakePackageConfigHelpers)

# The Debian package each component becomes; its documentation directory is named after it.
set(TARQEN_PACKAGE_NAME_dev libtarqen-cam-dev)
set(TARQEN_PACKAGE_NAME_tools tarqen-cam-tools)
set(TARQEN_PACKAGE_NAME_demo tarqen-cam-demo)
set(TARQEN_PACKAGE_NAME_vcam tarqen-cam-vcam)
set(TARQEN_PACKAGE_NAME_python python3-tarqen-cam)
set(TARQEN_PACKAGE_NAME_gst gstreamer1.0-tarqen-cam)

# Debian compresses manual pages and changelogs with gzip -9n (no name, no time: the same bytes
# from every build).
function(tarqen_gzip source output)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${output} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${source}")
  endif()
endfunction()

# The copyright file and the changelog, which every package carries in its documentation directory.
# Called for each component that is installed.
function(tarqen_install_package_docs component)
  get_property(done GLOBAL PROPERTY TARQEN_PACKAGE_DOCS_${component})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY TARQEN_PACKAGE_DOCS_${component} TRUE)
  set_property(GLOBAL APPEND PROPERTY TARQEN_PACKAGE_COMPONENTS ${component})
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARQEN_PACKAGE_NAME_${component}})
  set(changelog ${PROJECT_BINARY_DIR}/install/changelog.gz)
  if(NOT EXISTS ${changelog})
    tarqen_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog} DESTINATION ${doc} COMPONENT ${component})
  # lintian's overrides, each with its reason, where a package has any.
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/lintian/${TARQEN_PACKAGE_NAME_${component}})
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endfunction()

# A program's manual page, from man/ (scripts/update-manpages), goes with the program.
function(tarqen_install_manpage name component)
  set(page ${PROJECT_SOURCE_DIR}/man/${name}.1)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man)
  if(EXISTS ${page})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install/man)
    tarqen_gzip(${page} ${PROJECT_BINARY_DIR}/install/man/${name}.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/install/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT ${component})
  endif()
endfunction()

# A stripped install (the packages') also drops the compilers' notes and version strings from an
# installed program or library, as Debian's packaging does; `strip` alone keeps them.
function(tarqen_install_strip_notes path component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# A program built here, its manual page and its package's documentation.
function(tarqen_install_program target component)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    tarqen_install_strip_notes(${CMAKE_INSTALL_BINDIR}/${target} ${component})
    tarqen_install_manpage(${target} ${component})
    tarqen_install_package_docs(${component})
  endif()
endfunction()

set(TARQEN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarqen_cam)
# Private to this package: not on the dynamic linker's path, reached through tarqen_vcam_run only.
set(TARQEN_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tarqen_cam)

install(TARGETS tarqen_cam EXPORT tarqen_cam_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# A stripped install (the packages') strips the static library of its debugging sections as
# Debian's packaging does; the programs are stripped by CMake itself.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --remove-section=.note
      --enable-deterministic-archives \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libtarqen_cam.a\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
install(EXPORT tarqen_cam_targets
  NAMESPACE tarqen_cam::
  FILE tarqen_camTargets.cmake
  DESTINATION ${TARQEN_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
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
  DESTINATION ${TARQEN_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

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
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
# The example, as a user copies it: the source and both ways of building it.
install(FILES ${PROJECT_SOURCE_DIR}/examples/tarqen_cam_example.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/Makefile ${PROJECT_SOURCE_DIR}/examples/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARQEN_PACKAGE_NAME_dev}/examples
  COMPONENT dev)
tarqen_install_package_docs(dev)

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
install(FILES ${PROJECT_BINARY_DIR}/install/60-tarqen-cam.rules DESTINATION lib/udev/rules.d COMPONENT tools)
# The tools package's maintainer script applies the rule to a camera already attached
# (cmake/TarqenPackage.cmake).
configure_file(${PROJECT_SOURCE_DIR}/packaging/tarqen-cam-tools.postinst.in ${PROJECT_BINARY_DIR}/install/tools/postinst
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
tarqen_install_package_docs(tools)

# The programs, where they are built.
tarqen_install_program(tarqen_cam_ctl tools)
tarqen_install_program(tarqen_cam_demo demo)

# tarqen_cam_stream and its systemd units, which systemd reads from lib/systemd/system under /usr
# and /usr/local alike.
if(TARGET tarqen_cam_stream)
  tarqen_install_program(tarqen_cam_stream tools)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/tarqen-cam-stream.service.in
    ${PROJECT_BINARY_DIR}/install/tarqen-cam-stream.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/tarqen-cam-stream.service
    ${CMAKE_CURRENT_LIST_DIR}/install/tarqen-cam-stream.socket DESTINATION lib/systemd/system COMPONENT tools)
endif()

# The Python module installs itself (python/); its package gets the documentation here.
if(TARGET tarqen_cam_python)
  tarqen_install_package_docs(python)
endif()

# The GStreamer plugin, in the directory the distribution's GStreamer reads (gst/CMakeLists.txt).
if(TARGET gsttarqencam)
  # A library, not a program: not executable, as Debian wants shared objects.
  install(TARGETS gsttarqencam LIBRARY DESTINATION ${TARQEN_GST_PLUGIN_INSTALL_DIR} COMPONENT gst
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  tarqen_install_strip_notes(${TARQEN_GST_PLUGIN_INSTALL_DIR}/libgsttarqencam.so gst)
  tarqen_install_package_docs(gst)
endif()

# The virtual camera and its wrapper. The build tree gets the same wrapper in bin/, pointing at
# the library where the build leaves it.
if(TARGET tarqen_vcam)
  # A library, not a program: not executable, as Debian wants shared objects.
  install(TARGETS tarqen_vcam LIBRARY DESTINATION ${TARQEN_PRIVATE_LIBDIR} COMPONENT vcam
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  tarqen_install_strip_notes(${TARQEN_PRIVATE_LIBDIR}/libtarqen_vcam.so vcam)
  file(RELATIVE_PATH TARQEN_VCAM_RUN_LIBDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${TARQEN_PRIVATE_LIBDIR})
  configure_file(${PROJECT_SOURCE_DIR}/virtual_camera/tarqen_vcam_run.in
    ${PROJECT_BINARY_DIR}/install/tarqen_vcam_run @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/install/tarqen_vcam_run DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vcam)
  tarqen_install_manpage(tarqen_vcam_run vcam)
  tarqen_install_package_docs(vcam)

  get_target_property(_tarqen_vcam_dir tarqen_vcam BINARY_DIR)
  file(RELATIVE_PATH TARQEN_VCAM_RUN_LIBDIR ${PROJECT_BINARY_DIR}/bin ${_tarqen_vcam_dir})
  configure_file(${PROJECT_SOURCE_DIR}/virtual_camera/tarqen_vcam_run.in
    ${PROJECT_BINARY_DIR}/bin/tarqen_vcam_run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
