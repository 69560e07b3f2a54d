# The Debian package: Keln.app in /usr/lib/keln (the folder the host requires it to run from),
# its launcher in the desktop's menus and its icon, and keln-tunneld with its systemd unit, which
# the maintainer scripts in packaging/debian enable and start. `cpack` in the build folder makes
# keln_*.deb.
# Installing takes the programs as built; it does not build everything else of the tree first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(keln_app lib/keln/Keln.app/Contents)
install(PROGRAMS $<TARGET_FILE:Keln> DESTINATION ${keln_app}/MacOS)
install(PROGRAMS $<TARGET_FILE:keln-core> DESTINATION ${keln_app}/Resources)
install(FILES ${PROJECT_SOURCE_DIR}/host/resources/net.keln.desktop.svg DESTINATION ${keln_app}/Resources)
install(FILES ${PROJECT_SOURCE_DIR}/host/resources/net.keln.desktop.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/net.keln.desktop.desktop DESTINATION share/applications)
install(PROGRAMS $<TARGET_FILE:keln-tunneld> DESTINATION lib/keln)
install(FILES ${PROJECT_SOURCE_DIR}/tunnel/keln-tunneld.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keln)
set(CPACK_PACKAGE_VENDOR Keln)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keln VPN client for the desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Keln <dev@keln.net>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries' packages, found from what the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What keln-tunneld runs; wireguard-go only where the kernel has no WireGuard of its own.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, iproute2, wireguard-tools, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go, gnome-keyring")
set(keln_maintainer_scripts ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${keln_maintainer_scripts}/postinst ${keln_maintainer_scripts}/prerm ${keln_maintainer_scripts}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
