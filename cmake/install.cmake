# What `cmake --install` (and so `make install` and the Debian package)
# puts where, in the GNU directory layout under CMAKE_INSTALL_PREFIX:
#   bin/                  kivo, kivod, kivo-desktop
#   libexec/kivo/         kivo-migrate, which kivo starts (migrate_helper.cc)
#   share/applications/   the desktop entry
#   share/icons/hicolor/  the icon, at each size and scalable
#   share/man/man1/       kivo(1), kivod(1), kivo-desktop(1)
#   share/bash-completion, share/zsh, share/fish   kivo's completion
#   share/doc/kivo/       copyright and changelog
# The three programs sit side by side, as each looks for the others beside
# itself (the service beside kivo and kivo-desktop, the desktop program
# beside the service). Nothing of the tests, benchmarks, fuzz targets or
# the widget kit's gallery is installed; kivod-init, the profile
# preparation of `make run`, neither (an installed user runs `kivo init`).
include(GNUInstallDirs)

if(KIVO_FUZZ)
  return()
endif()

install(TARGETS kivo kivod kivo-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kivo-migrate RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kivo)

set(_share ${PROJECT_BINARY_DIR}/share)
install(FILES ${_share}/applications/app.kivoria.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${_share}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(DIRECTORY ${_share}/man/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
install(FILES ${_share}/bash-completion/completions/kivo DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# bash finds a command's completion by the command's name: kivlet, the
# second name the desktop's command-line install links, reads kivo's.
install(CODE "file(CREATE_LINK kivo \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions/kivlet\" SYMBOLIC)")
install(FILES ${_share}/zsh/_kivo DESTINATION ${CMAKE_INSTALL_DATADIR}/${KIVO_ZSH_COMPLETIONS})
install(FILES ${_share}/fish/vendor_completions.d/kivo.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_share}/doc/kivo/copyright ${_share}/doc/kivo/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
