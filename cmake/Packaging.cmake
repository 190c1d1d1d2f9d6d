# What the packages hold, and how CPack makes them: a Debian package from a Linux build, the
# portable archive from the portable Linux build, a zip from a Windows build. `cpack` in a build
# folder makes the one its build has. Every version number in them is the project's.
include(GNUInstallDirs)

set(SONWICK_MAINTAINER "brivane-sonwick maintainers <maintainers@users.noreply.c-seed-06eb57b4.example>")

set(CPACK_PACKAGE_NAME brivane-sonwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The brivane-sonwick developers")
set(CPACK_PACKAGE_CONTACT "${SONWICK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${SONWICK_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip: the .exe, the README and the licence, in one folder named for the version.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME brivane-sonwick-${PROJECT_VERSION}-windows-x86_64)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
elseif(SONWICK_PORTABLE)
  # The portable archive: the program, its manual page, a short README for those who ship it,
  # the licence, and the licence and notices of the libsoxr linked into the program, in one
  # folder named for the version; with a SHA-256 checksum file beside it.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME brivane-sonwick-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_PACKAGE_CHECKSUM SHA256)
  set(SONWICK_MAN_PAGE ${PROJECT_BINARY_DIR}/brivane-sonwick.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/brivane-sonwick.1.in ${SONWICK_MAN_PAGE} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/doc/portable-README.md.in ${PROJECT_BINARY_DIR}/portable-README.md @ONLY)
  install(FILES ${SONWICK_MAN_PAGE} ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/portable-README.md DESTINATION . RENAME README.md)
  # The LGPL asks that whoever gets the library inside a program gets its licence and notices
  # with it; Debian's copyright file of the source names every licence in it (pffft's among
  # them).
  install(FILES ${SONWICK_SOXR_SOURCE}/COPYING.LGPL ${SONWICK_SOXR_SOURCE}/LICENCE DESTINATION third-party/libsoxr)
  install(FILES ${SONWICK_SOXR_SOURCE}/debian/copyright DESTINATION third-party/libsoxr RENAME copyright)
else()
  # The Debian package: the program, its manual page, and under /usr/share/doc the README, the
  # licence (as Debian names it, copyright) and a changelog; its dependencies are what
  # dpkg-shlibdeps finds the program linked against, and the libraries it loads itself.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SONWICK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Libraries that the program loads itself, which dpkg-shlibdeps cannot see (src/ sets them).
  if(SONWICK_LOADED_PACKAGES)
    string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${SONWICK_LOADED_PACKAGES})
  endif()
  # The long description; CPack puts the summary above it as the synopsis.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "A helper for recorders, screen-sharing and speech tools: it records the\n"
      "sound that one process tree plays, or everything except one process tree,\n"
      "through PipeWire, and writes it to its standard output as it plays, in\n"
      "blocks of 10 ms, with silence while nothing plays. The caller stops it by\n"
      "closing its standard input.")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})

  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/brivane-sonwick)
  # The changelog of a native Debian package; its date is the configure time, or
  # SOURCE_DATE_EPOCH when that is set.
  string(TIMESTAMP SONWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)

  set(gzipped_man ${PROJECT_BINARY_DIR}/brivane-sonwick.1.gz)
  # SONWICK_MAN_PAGE: the page with its version filled in, as the package holds it.
  set(SONWICK_MAN_PAGE ${PROJECT_BINARY_DIR}/brivane-sonwick.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/brivane-sonwick.1.in ${SONWICK_MAN_PAGE} @ONLY)
  set(gzipped_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${gzipped_man}
                     COMMAND gzip -9nc ${SONWICK_MAN_PAGE} > ${gzipped_man}
                     DEPENDS ${SONWICK_MAN_PAGE} VERBATIM)
  add_custom_command(OUTPUT ${gzipped_changelog}
                     COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog > ${gzipped_changelog}
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(package_documents ALL DEPENDS ${gzipped_man} ${gzipped_changelog})

  install(FILES ${gzipped_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${gzipped_changelog} DESTINATION ${docdir})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${docdir} RENAME copyright)
endif()

include(CPack)
