# Finds the OpenCV 4 modules the demo uses (core, imgproc, imgcodecs, highgui).
# Debian ships OpenCVConfig.cmake only with the full libopencv-dev meta package, which pulls in
# hundreds of megabytes the demo never uses; the per-module -dev packages carry headers and
# libraries but no CMake config, so they are located here directly.
find_path(OpenCVGui_INCLUDE_DIR opencv2/highgui.hpp PATH_SUFFIXES opencv4)
set(_opencv_gui_vars OpenCVGui_INCLUDE_DIR)
foreach(module core imgproc imgcodecs highgui)
  find_library(OpenCVGui_${module}_LIBRARY opencv_${module})
  list(APPEND _opencv_gui_vars OpenCVGui_${module}_LIBRARY)
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVGui REQUIRED_VARS ${_opencv_gui_vars})

if(OpenCVGui_FOUND)
  foreach(module core imgproc imgcodecs highgui)
    if(NOT TARGET OpenCVGui::${module})
      add_library(OpenCVGui::${module} UNKNOWN IMPORTED GLOBAL)
      set_target_properties(OpenCVGui::${module} PROPERTIES
        IMPORTED_LOCATION "${OpenCVGui_${module}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${OpenCVGui_INCLUDE_DIR}")
    endif()
  endforeach()
endif()
mark_as_advanced(${_opencv_gui_vars})
