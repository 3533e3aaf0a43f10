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
        FILES_MATCHING PATTERN "*.py"
        PATTERN "vdev.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/virtual-device/vdev.py
        DESTINATION ${QV_SHARE_DIR}/virtual-device)
# vdev --usb loads the USB test double from ../usb-double beside it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/usb-double/usbdouble.py
        DESTINATION ${QV_SHARE_DIR}/usb-double)
install(PROGRAMS ${QV_PACKAGING_DIR}/quorvelle-vdev DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages and the package's changelog are installed compressed, as Debian
# expects (gzip -n: no name or time stamp, so the package is reproducible).
find_program(QV_GZIP gzip REQUIRED)
set(QV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quorvelle-updater)
function(qv_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(gz ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" gzip ${QV_GZIP} ${source} ${gz}
    DEPENDS ${source}
    COMMENT "Compressing ${name}" VERBATIM)
  list(APPEND QV_GZIPPED ${gz})
  set(QV_GZIPPED ${QV_GZIPPED} PARENT_SCOPE)
  install(FILES ${gz} DESTINATION ${destination})
endfunction()
# A man page; its section is its file name's extension (updater.1 -> man1).
function(qv_install_manpage source)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${source})
  qv_install_gzipped(${source} ${CMAKE_INSTALL_MANDIR}/man${section})
  set(QV_GZIPPED ${QV_GZIPPED} PARENT_SCOPE)
endfunction()

qv_install_manpage(${QV_PACKAGING_DIR}/updater.1)
qv_install_manpage(${QV_PACKAGING_DIR}/quorvelle-vdev.1)
qv_install_manpage(${QV_PACKAGING_DIR}/quorvelle-update-server.8)
qv_install_gzipped(${QV_PACKAGING_DIR}/deb/changelog ${QV_DOC_DIR})
install(FILES ${QV_PACKAGING_DIR}/deb/copyright DESTINATION ${QV_DOC_DIR})
# lintian's informational tags that the package keeps, each with its reason.
install(FILES ${QV_PACKAGING_DIR}/deb/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvelle-updater)

install(FILES ${QV_PACKAGING_DIR}/updater.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME updater)

# udev reads lib/udev/rules.d below /usr and /usr/local; not below lib64 or a multiarch dir.
install(FILES ${QV_PACKAGING_DIR}/60-quorvelle.rules DESTINATION lib/udev/rules.d)

# Every compressed file is made by the default build, as the packaging needs it.
add_custom_target(updater-manpage ALL DEPENDS ${QV_GZIPPED})

include(${CMAKE_CURRENT_LIST_DIR}/CPack.cmake)
