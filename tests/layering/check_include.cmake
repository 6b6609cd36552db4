# Builds the probe TARGET (a source holding only #include "HEADER") in the
# build tree BUILD_DIR and checks the outcome EXPECT: "builds", or "hidden"
# (the header exists in SOURCE_DIR, yet the compiler does not find it).
if(NOT EXISTS "${SOURCE_DIR}/${HEADER}")
  message(FATAL_ERROR "${HEADER} is not in the source tree: this case checks nothing")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "builds")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "an include of ${HEADER} does not build here:\n${out}")
  endif()
elseif(EXPECT STREQUAL "hidden")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} is reachable here: an include running up the layers builds")
  endif()
  # GCC: "HEADER: No such file or directory"; Clang: "'HEADER' file not found".
  string(FIND "${out}" "${HEADER}: No such file" gcc)
  string(FIND "${out}" "'${HEADER}' file not found" clang)
  if(gcc EQUAL -1 AND clang EQUAL -1)
    message(FATAL_ERROR "the probe failed, but not for want of ${HEADER}:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be builds or hidden, not '${EXPECT}'")
endif()
