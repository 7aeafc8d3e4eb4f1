# The Debian package of an installed tree (`make package`: CPack's DEB
# generator on a Release tree configured for /usr). Its Depends are the
# shared libraries the installed programs link, as dpkg-shlibdeps finds
# them, and what the programs open or run by name at run time, which no
# link shows.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "clipboard sync and history across your own Linux devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Kivo keeps your clipboard in step across your own devices and keeps a
searchable history of everything you copy. Three programs share one
per-user profile: kivod, the background service (the clipboard engine, its
SQLite history, pairing, peer, LAN and relay sync, plug-ins and a local
HTTP API on a Unix socket); kivo, the command line; and kivo-desktop, the
desktop program with its main window, Quick Panel, tray and shortcuts.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A home page, when the project has one to name (none is published yet).
set(KIVO_PACKAGE_HOMEPAGE "" CACHE STRING "the Debian package's Homepage field; left out when empty")
if(KIVO_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KIVO_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Needed and opened at run time (dlopen), so no link names them: the
# icons' renderer and the HTTP client; and run by name: xdg-open, which
# opens links and folders.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-2, libcurl4, xdg-utils")
# Used when there, each part working without: the user service manager of
# the login start (systemctl), the colour scheme query of the tray's glyph
# (gsettings), the tray and layer surfaces, the Wayland keymap of the
# paste, the desktop's Latin and CJK faces.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "systemd, libglib2.0-bin, libayatana-appindicator3-1, libgtk-layer-shell0, libxkbcommon0, fonts-inter-variable, fonts-noto-cjk")
# Source builds of Go plug-ins by the plug-in installer.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "golang-go")
set(CPACK_STRIP_FILES ON)
# Directories as Debian has them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
