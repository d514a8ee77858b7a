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

# The service: the systemd units, the tmpfiles.d and sysusers.d entries that
# make the user varnmap and its directories, the logrotate snippet when the
# tree has one, and the guides and examples that the man page and `varnmap
# help` point to, under share/doc/varnmap.
set(VARNMAP_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnmap)
set(VARNMAP_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
  "where the systemd units go (relative: under the installation prefix)")
set(VARNMAP_STATEDIR /var/lib/varnmap CACHE PATH "the service's shared throttle state (VARN_TMP)")
set(VARNMAP_LOGDIR /var/log/varnmap CACHE PATH "the service's logs")
set(VARNMAP_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VARNMAP_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${VARNMAP_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${VARNMAP_DOCDIR}/examples)
install(FILES ${VARNMAP_PACKAGING}/etc/tailor ${VARNMAP_PACKAGING}/etc/policy.rules
  DESTINATION ${VARNMAP_DOCDIR}/examples/service)
install(FILES ${VARNMAP_PACKAGING}/sysusers/varnmap.conf DESTINATION lib/sysusers.d)
configure_file(${VARNMAP_PACKAGING}/tmpfiles/varnmap.conf
  ${CMAKE_BINARY_DIR}/packaging/tmpfiles/varnmap.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tmpfiles/varnmap.conf DESTINATION lib/tmpfiles.d)
if(EXISTS ${VARNMAP_PACKAGING}/logrotate/varnmap)
  install(FILES ${VARNMAP_PACKAGING}/logrotate/varnmap
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
endif()

# The service unit names the command and the tailor where they are
# installed, which `cmake --install --prefix` may change: it is written at
# install time from the prefix then in force (DESTDIR aside), and installed
# by file(INSTALL), so that the manifest lists it.
install(FILES ${VARNMAP_PACKAGING}/systemd/varnmap-policy.socket
  DESTINATION ${VARNMAP_SYSTEMD_UNITDIR})
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(etc \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(NOT IS_ABSOLUTE \"\${etc}\")
    if(prefix STREQUAL \"/usr\")
      set(etc \"/\${etc}\")
    else()
      set(etc \"\${prefix}/\${etc}\")
    endif()
  endif()
  set(VARNMAP_BIN \"\${prefix}/${CMAKE_INSTALL_BINDIR}/varnmap\")
  set(VARNMAP_ETC \"\${etc}/varnmap\")
  set(VARNMAP_DOC \"\${prefix}/${VARNMAP_DOCDIR}\")
  set(VARNMAP_STATEDIR \"${VARNMAP_STATEDIR}\")
  set(VARNMAP_LOGDIR \"${VARNMAP_LOGDIR}\")
  configure_file(\"${VARNMAP_PACKAGING}/systemd/varnmap-policy.service.in\"
    \"${CMAKE_BINARY_DIR}/packaging/systemd/varnmap-policy.service\" @ONLY)
  set(unitdir \"${VARNMAP_SYSTEMD_UNITDIR}\")
  if(NOT IS_ABSOLUTE \"\${unitdir}\")
    set(unitdir \"\${prefix}/\${unitdir}\")
  endif()
  file(INSTALL DESTINATION \"\${unitdir}\" TYPE FILE
    FILES \"${CMAKE_BINARY_DIR}/packaging/systemd/varnmap-policy.service\")")

# `cmake --build BUILD --target uninstall` removes what the last install
# from this build tree wrote, as its manifest lists it (cmake/uninstall.cmake).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DVARNMAP_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
    -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  VERBATIM)
