# Installs the build tree BINARY into PREFIX as a user's `cmake --install` does,
# into a prefix emptied first so that nothing of an earlier install is seen.
#
#   cmake -DBINARY=build/win32 -DPREFIX=build/win32/installed -P install_into.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY}" --prefix "${PREFIX}" RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BINARY} --prefix ${PREFIX} failed: ${installed}")
endif()
