# Installation: the updater, the virtual device and the update server, with the
# man page, bash completion and the udev rule that opens Quorvelle devices and
# the i.MX boot ROM to the logged-in user. cmake/CPack.cmake packs the same
# files into a Debian package.
include(GNUInstallDirs)

# `cmake --install` and cpack take what is built; scripts/package.sh builds only
# the installed targets instead of every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QV_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/quorvelle-updater)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A name as generic as "update-server" does not belong in a system bin directory.
# Its systemd unit is installed, not enabled; the unit finds the program in
# /usr/local/bin or /usr/bin by name.
if(TARGET update-server)
  install(PROGRAMS $<TARGET_FILE:update-server>
          DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quorvelle-update-server)
  install(FILES ${QV_PACKAGING_DIR}/quorvelle-update-server.service DESTINATION lib/systemd/system)
endif()

# The virtual device is plain Python; its wrapper finds it relative to bin/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/virtual-device/
        DESTINATION ${QV_SHARE_DIR}/virtual-device
        FILES_MATCHING PATTERN "*.py" PATTERN "README.md"
        PATTERN "vdev.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/virtual-device/vdev.py
        DESTINATION ${QV_SHARE_DIR}/virtual-device)
# vdev --usb loads the USB test double from ../usb-double beside it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/usb-double/usbdouble.py
        DESTINATION ${QV_SHARE_DIR}/usb-double)
install(PROGRAMS ${QV_PACKAGING_DIR}/quorvelle-vdev DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages are installed compressed, as Debian expects.
find_program(QV_GZIP gzip REQUIRED)
set(QV_MANPAGE_GZ ${PROJECT_BINARY_DIR}/packaging/updater.1.gz)
add_custom_command(OUTPUT ${QV_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip ${QV_GZIP} ${QV_PACKAGING_DIR}/updater.1 ${QV_MANPAGE_GZ}
  DEPENDS ${QV_PACKAGING_DIR}/updater.1
  COMMENT "Compressing the updater man page" VERBATIM)
set(QV_SERVER_MANPAGE_GZ ${PROJECT_BINARY_DIR}/packaging/quorvelle-update-server.8.gz)
add_custom_command(OUTPUT ${QV_SERVER_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip ${QV_GZIP} ${QV_PACKAGING_DIR}/quorvelle-update-server.8
          ${QV_SERVER_MANPAGE_GZ}
  DEPENDS ${QV_PACKAGING_DIR}/quorvelle-update-server.8
  COMMENT "Compressing the update server man page" VERBATIM)
add_custom_target(updater-manpage ALL DEPENDS ${QV_MANPAGE_GZ} ${QV_SERVER_MANPAGE_GZ})
install(FILES ${QV_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QV_SERVER_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${QV_PACKAGING_DIR}/updater.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME updater)

# udev reads lib/udev/rules.d below /usr and /usr/local; not below lib64 or a multiarch dir.
install(FILES ${QV_PACKAGING_DIR}/60-quorvelle.rules DESTINATION lib/udev/rules.d)

include(${CMAKE_CURRENT_LIST_DIR}/CPack.cmake)
