# What the ARM toolchain files share: a Debian sysroot made by scripts/sysroot, the host's pkg-config
# pointed into it, and qemu-user to run the programs. Included by toolchain-armhf.cmake,
# toolchain-armv6.cmake and toolchain-arm64.cmake after they set TARQEN_ARM_TRIPLET and
# TARQEN_QEMU_CPU (and, for 64-bit ARM, TARQEN_ARM_PROCESSOR and TARQEN_QEMU).
#
# The sysroot comes as -DTARQEN_SYSROOT=DIR or in the environment (TARQEN_SYSROOT), and is handed on
# to CMake's own test projects.
if(NOT TARQEN_SYSROOT)
  set(TARQEN_SYSROOT "$ENV{TARQEN_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${TARQEN_SYSROOT}/usr/lib/${TARQEN_ARM_TRIPLET}")
  message(FATAL_ERROR "TARQEN_SYSROOT must name a ${TARQEN_ARM_TRIPLET} sysroot made by scripts/sysroot, "
    "not '${TARQEN_SYSROOT}'")
endif()
set(TARQEN_SYSROOT "${TARQEN_SYSROOT}" CACHE PATH "Debian sysroot of the target (scripts/sysroot)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARQEN_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
if(NOT TARQEN_ARM_PROCESSOR)
  set(TARQEN_ARM_PROCESSOR arm)
endif()
if(NOT TARQEN_QEMU)
  set(TARQEN_QEMU qemu-arm)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TARQEN_ARM_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TARQEN_ARM_TRIPLET})
set(CMAKE_C_COMPILER ${TARQEN_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARQEN_ARM_TRIPLET}-g++)
set(CMAKE_SYSROOT ${TARQEN_SYSROOT})

# Programs (code generators, readelf) are the host's; libraries, headers and packages only the
# sysroot's.
set(CMAKE_FIND_ROOT_PATH ${TARQEN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The linker checks the libraries' own dependencies, OpenCV's BLAS and LAPACK among them, which
# live in the directories Debian's alternatives link from.
set(_tarqen_lib ${TARQEN_SYSROOT}/usr/lib/${TARQEN_ARM_TRIPLET})
foreach(dir ${_tarqen_lib} ${_tarqen_lib}/blas ${_tarqen_lib}/lapack)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "The host's pkg-config, which reads the sysroot's .pc files")
set(ENV{PKG_CONFIG_LIBDIR} "${_tarqen_lib}/pkgconfig:${TARQEN_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARQEN_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# CTest, gtest_discover_tests and the tests that start programs run them through this. The root and
# the CPU travel in the environment, so that a program that executes itself again (a death test)
# comes back under the same emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${TARQEN_SYSROOT} QEMU_CPU=${TARQEN_QEMU_CPU}
  TARQEN_QEMU=${TARQEN_QEMU} ${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run)
