# Removes what `cmake --install` wrote, as its manifest lists it (one path a
# line, DESTDIR included): each file or symbolic link, then the directories
# that are the project's own (named varnmap or libvarnmap, and those below
# them on the way to a removed file) once they are empty.  A file that is
# not listed stays, and so does every directory that holds one, and every
# directory of the system's (bin, lib, share/man/man1, ...).
#   cmake -DVARNMAP_MANIFEST=BUILD/install_manifest.txt -P uninstall.cmake
if(NOT DEFINED VARNMAP_MANIFEST OR NOT EXISTS "${VARNMAP_MANIFEST}")
  message(FATAL_ERROR "uninstall: no manifest ${VARNMAP_MANIFEST}: nothing was installed from this build tree")
endif()
file(STRINGS "${VARNMAP_MANIFEST}" varnmap_files)

set(varnmap_dirs "")
set(varnmap_removed 0)
foreach(f IN LISTS varnmap_files)
  if(NOT IS_SYMLINK "${f}" AND NOT EXISTS "${f}")
    message(STATUS "Not there: ${f}")
    continue()
  endif()
  file(REMOVE "${f}")
  math(EXPR varnmap_removed "${varnmap_removed} + 1")
  # The directories from the file's up to the first of the project's own;
  # none when the file is not below one.
  set(chain "")
  get_filename_component(d "${f}" DIRECTORY)
  while(NOT d STREQUAL "/" AND NOT d STREQUAL "")
    list(APPEND chain "${d}")
    get_filename_component(name "${d}" NAME)
    if(name STREQUAL "varnmap" OR name STREQUAL "libvarnmap")
      list(APPEND varnmap_dirs ${chain})
      break()
    endif()
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()

# Deepest first, each removed only when empty (rmdir refuses otherwise).
list(REMOVE_DUPLICATES varnmap_dirs)
list(SORT varnmap_dirs)
list(REVERSE varnmap_dirs)
foreach(d IN LISTS varnmap_dirs)
  execute_process(COMMAND rmdir "${d}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
endforeach()
list(LENGTH varnmap_files varnmap_listed)
message(STATUS "uninstall: removed ${varnmap_removed} of the ${varnmap_listed} files installed")
