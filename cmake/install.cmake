# What an installed libvarnmap offers a program built against it: a
# pkg-config file and a CMake package, both relative to where they are
# installed, so that `cmake --install --prefix ANY` gives a working tree.
include(CMakePackageConfigHelpers)

set(VARNMAP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libvarnmap)
install(EXPORT libvarnmapTargets NAMESPACE varnmap:: DESTINATION ${VARNMAP_CMAKE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvarnmapConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libvarnmapConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libvarnmapConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libvarnmapConfig.cmake
  ${CMAKE_BINARY_DIR}/libvarnmapConfigVersion.cmake DESTINATION ${VARNMAP_CMAKE_DIR})

# ${pcfiledir} is LIBDIR/pkgconfig; the prefix is this many levels up.
file(RELATIVE_PATH VARNMAP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvarnmap.pc.in ${CMAKE_BINARY_DIR}/libvarnmap.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libvarnmap.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
