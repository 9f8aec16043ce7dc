# Run by CTest (TEST_INCLUDE_FILES): asks pytest for the test ids and adds one CTest entry for each,
# so that each test runs in an interpreter of its own. The variables come from CMakeLists.txt.
set(_environment
  "PYTHONPATH=${TARQEN_PYTHONPATH}"
  "PYTHONDONTWRITEBYTECODE=1"
  "TARQEN_SOURCE_DIR=${TARQEN_SOURCE_DIR}"
  "TARQEN_SANITIZE=${TARQEN_SANITIZE}"
  "LD_PRELOAD=${TARQEN_PRELOAD}")
if(TARQEN_SANITIZE STREQUAL "address")
  # AddressSanitizer and UndefinedBehaviorSanitizer check the module, the library and the camera as
  # in every test; leak checking is off: the interpreter keeps its objects at exit by design (a bare
  # "import tarqen_cam" leaves some 250 KB in 260 blocks, all allocated in python3), and a
  # suppression of its frames would hide the module's own leaks too, since every allocation of the
  # module has them on its stack.
  list(APPEND _environment "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:detect_leaks=0")
elseif(TARQEN_SANITIZE STREQUAL "thread")
  list(APPEND _environment "TSAN_OPTIONS=$ENV{TSAN_OPTIONS}:suppressions=${TARQEN_TEST_DIR}/tsan.supp")
endif()
execute_process(
  COMMAND ${TARQEN_CMAKE} -E env ${_environment}
    ${TARQEN_PYTHON} -m pytest --collect-only -q -p no:cacheprovider ${TARQEN_TEST_DIR}
  WORKING_DIRECTORY ${TARQEN_TEST_DIR}
  OUTPUT_VARIABLE _ids
  ERROR_QUIET
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  # One failing entry that runs the collection again and shows why, instead of a run that
  # silently lacks the module's tests.
  add_test(python.collection ${TARQEN_CMAKE} -E env ${_environment}
    ${TARQEN_PYTHON} -m pytest --collect-only -q -p no:cacheprovider ${TARQEN_TEST_DIR})
  return()
endif()
string(REPLACE "\n" ";" _ids "${_ids}")
foreach(_id IN LISTS _ids)
  if(NOT _id MATCHES "^[^ ]+\\.py::")
    continue()
  endif()
  set(_name "python.${_id}")
  add_test("${_name}" ${TARQEN_CMAKE} -E env ${_environment}
    ${TARQEN_PYTHON} -m pytest -q -p no:cacheprovider "${_id}")
  set_tests_properties("${_name}" PROPERTIES WORKING_DIRECTORY "${TARQEN_TEST_DIR}" TIMEOUT ${TARQEN_TEST_TIMEOUT})
  # One Xvfb at a time, as the demo's window tests have it.
  if(_id MATCHES "^test_example\\.py::")
    set_tests_properties("${_name}" PROPERTIES RESOURCE_LOCK x_server)
  endif()
endforeach()
