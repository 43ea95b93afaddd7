# What `cmake --install` puts under the prefix: the program, its desktop
# entry, icons and AppStream metainfo, the manual page, the example settings
# and a systemd user unit. One application id names the desktop file, the
# metainfo and the icon, so that menus, software centres and window managers
# match them to each other and to the program's windows.
include(GNUInstallDirs)

set(TAVRIN_APP_ID org.tavrin.Tavrin)
set(TAVRIN_DIST ${CMAKE_SOURCE_DIR}/dist)
set(TAVRIN_ICON_SIZES 16 32 48 64 128 256)
# systemd looks for user units below lib/ whatever the multiarch library
# folder is, so this is not CMAKE_INSTALL_LIBDIR.
set(TAVRIN_USER_UNIT_DIR lib/systemd/user)

install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${TAVRIN_DIST}/${TAVRIN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${TAVRIN_DIST}/${TAVRIN_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/dist/${TAVRIN_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/${TAVRIN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size ${TAVRIN_ICON_SIZES})
  install(FILES ${TAVRIN_DIST}/icons/${TAVRIN_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TAVRIN_APP_ID}.png)
endforeach()
install(FILES ${TAVRIN_DIST}/icons/${TAVRIN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(FILES ${TAVRIN_DIST}/tavrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/tavrin.ini DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed program by its absolute path, which is known
# only when installing (`cmake --install --prefix` may change the prefix;
# a package build installs below a staging folder with DESTDIR).
install(CODE "
  set(TAVRIN_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrin\")
  configure_file(\"${TAVRIN_DIST}/tavrin.service.in\" \"${CMAKE_BINARY_DIR}/dist/tavrin.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/dist/tavrin.service DESTINATION ${TAVRIN_USER_UNIT_DIR})
