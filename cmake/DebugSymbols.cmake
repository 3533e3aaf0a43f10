# Run by cpack on the staged files before they are packed: each program's
# debug information goes to <package dir>/dbgsym-root/usr/lib/debug/.build-id/
# (named by its build id, as gdb looks it up), and the program is stripped as
# Debian strips it. scripts/package.sh makes the -dbgsym package from there.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(debug_root "${CPACK_PACKAGE_DIRECTORY}/dbgsym-root")
file(REMOVE_RECURSE "${debug_root}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${root}/*")
foreach(path ${staged})
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  file(READ "${path}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND readelf -n "${path}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${path} has no build id")
  endif()
  set(debug_file "${debug_root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections "${path}" "${debug_file}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded "${path}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
