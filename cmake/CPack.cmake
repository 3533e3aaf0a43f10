# Debian package of the installed files (scripts/package.sh builds it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvelle-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Telmorix)
set(CPACK_PACKAGE_CONTACT "Telmorix firmware tools <firmware-tools@telmorix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for Telmorix Quorvelle devices")
set(CPACK_PACKAGE_DESCRIPTION
  "updater discovers Quorvelle USB hubs, switches, measurement and I/O modules,
downloads firmware builds from an update server into a per-user store,
transfers them to the devices and recovers devices through their boot ROM.
The package also holds a virtual device (quorvelle-vdev) and an update server
(quorvelle-update-server) for trying the updater without hardware, and a udev
rule that opens Quorvelle devices to the logged-in user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps declares the library packages the programs link, with the
# versions of the build system (libusb-1.0-0, libhidapi-libusb0, libcurl4,
# zlib1g, libzmq5, libczmq4, libssl3, libmicrohttpd12 for the update server,
# ...); only what no binary links is named here: the virtual device needs
# python3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# Only quorvelle-vdev --usb needs the USB test bed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "umockdev, gir1.2-umockdev-1.0, python3-gi")
# The maintainer scripts: the udev rule applied to devices already plugged in,
# the update server's unit made known to systemd and stopped on removal, no
# byte code left behind.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs; their debug symbols go into quorvelle-updater-dbgsym
# (scripts/package.sh), found by build id under /usr/lib/debug/.build-id.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebugSymbols.cmake)

include(CPack)
