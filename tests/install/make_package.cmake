# Runs scripts/package (SCRIPT) with its tree in DIR and the camera IDs VENDOR_ID and PRODUCT_ID, and
# writes the packages' paths it printed last, one a line, to DIR/package-paths.
file(REMOVE ${DIR}/package-paths)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TARQEN_PACKAGE_DIR=${DIR}/build TARQEN_PACKAGE_JOBS=4
    ${SCRIPT} -DCAMERA_VENDOR_ID=${VENDOR_ID} -DCAMERA_PRODUCT_ID=${PRODUCT_ID}
  OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed (${result}); it printed:\n${output}")
endif()
string(REGEX MATCHALL "[^\n]+\\.deb" packages "${output}")
list(JOIN packages "\n" packages)
file(WRITE ${DIR}/package-paths "${packages}\n")
