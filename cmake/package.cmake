# `cpack -G DEB` in the build folder: tavrin_<version>_<arch>.deb, installed
# below /usr, its library dependencies computed by dpkg-shlibdeps, with
# Debian's documentation files and the postinst that grants the port-25
# capability (dist/debian/).
set(TAVRIN_MAINTAINER "TAVRIN developers <maintainers@tavrin.org>")

set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TAVRIN developers")
set(CPACK_PACKAGE_CONTACT ${TAVRIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small SMTP mail receiver for one desktop computer")
set(CPACK_PACKAGE_DESCRIPTION
    "TAVRIN accepts mail over SMTP from other programs and computers and\n\
appends every message to one mailbox file that mail readers such as mutt\n\
can read. It serves with an operator window (a log of every connection,\n\
the mailbox chooser) or from a terminal, and keeps its settings, spool\n\
files and mailbox in a folder of the user's own when started from the\n\
desktop menu or as a systemd user service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with the real prefix below a staging folder, so that what names
# an installed path (the user unit's ExecStart) names /usr, not the stage.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVRIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrin.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, which the postinst uses; without it the package still works on a
# Port of 1024 or more.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's conventions for what lies in the package: the manual page and the
# changelog compressed, the copyright file beside them.
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in
               ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_docs.cmake)
set(CPACK_TAVRIN_CHANGELOG ${CMAKE_BINARY_DIR}/dist/changelog)
set(CPACK_TAVRIN_COPYRIGHT ${CMAKE_SOURCE_DIR}/dist/debian/copyright)
set(CPACK_TAVRIN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_TAVRIN_MANDIR ${CMAKE_INSTALL_MANDIR})

include(CPack)
