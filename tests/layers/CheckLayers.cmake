# Builds each probe target of the layering check and compares the outcome
# with the expectation: "ok" probes must build, "refused" probes must fail
# because their header is not found. Run by ctest with -DBUILD_DIR=...
# -DCASES=name=expect;...
set(failures 0)
foreach(case ${CASES})
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 target)
  list(GET parts 1 expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "ok" AND NOT result EQUAL 0)
    message(SEND_ERROR "${target}: a downward include does not build:\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  elseif(expect STREQUAL "refused")
    if(result EQUAL 0)
      message(SEND_ERROR "${target}: an include of a layer above builds")
      math(EXPR failures "${failures} + 1")
    elseif(NOT "${out}${err}" MATCHES "No such file or directory")
      message(SEND_ERROR "${target}: failed for another reason than a missing header:\n${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering case(s) wrong")
endif()
