# Finds the OpenCV 4 modules named as components, for example
#   find_package(OpenCVGui REQUIRED COMPONENTS core highgui)
# and makes an imported target OpenCVGui::<module> for each. Only the modules asked for are
# required, so a build needs the -dev packages of what it uses and no more.
# Debian ships OpenCVConfig.cmake only with the full libopencv-dev meta package, which pulls in
# hundreds of megabytes the demo never uses; the per-module -dev packages carry headers and
# libraries but no CMake config, so they are located here directly.
if(NOT OpenCVGui_FIND_COMPONENTS)
  message(FATAL_ERROR "find_package(OpenCVGui) needs COMPONENTS: the OpenCV modules to find")
endif()

find_path(OpenCVGui_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
foreach(module IN LISTS OpenCVGui_FIND_COMPONENTS)
  find_library(OpenCVGui_${module}_LIBRARY opencv_${module})
  mark_as_advanced(OpenCVGui_${module}_LIBRARY)
  if(OpenCVGui_INCLUDE_DIR AND OpenCVGui_${module}_LIBRARY
     AND EXISTS ${OpenCVGui_INCLUDE_DIR}/opencv2/${module}.hpp)
    set(OpenCVGui_${module}_FOUND TRUE)
  else()
    set(OpenCVGui_${module}_FOUND FALSE)
  endif()
endforeach()
mark_as_advanced(OpenCVGui_INCLUDE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVGui REQUIRED_VARS OpenCVGui_INCLUDE_DIR HANDLE_COMPONENTS)

foreach(module IN LISTS OpenCVGui_FIND_COMPONENTS)
  if(OpenCVGui_${module}_FOUND AND NOT TARGET OpenCVGui::${module})
    add_library(OpenCVGui::${module} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(OpenCVGui::${module} PROPERTIES
      IMPORTED_LOCATION "${OpenCVGui_${module}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCVGui_INCLUDE_DIR}")
  endif()
endforeach()
