# Runs inside cpack after the staged install and before the package is made
# (CPACK_PRE_BUILD_SCRIPTS): compresses the manual page and adds the
# changelog and copyright file where Debian's tools look for them. gzip -n
# keeps no time stamp, so the same sources make the same package.
set(prefix ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT IS_DIRECTORY ${prefix})
  message(FATAL_ERROR "no staged install at ${prefix}")
endif()
set(docdir ${prefix}/${CPACK_TAVRIN_DOCDIR})
file(MAKE_DIRECTORY ${docdir})
file(COPY ${CPACK_TAVRIN_COPYRIGHT} ${CPACK_TAVRIN_CHANGELOG} DESTINATION ${docdir})
execute_process(COMMAND gzip -n -9 -f ${docdir}/changelog COMMAND_ERROR_IS_FATAL ANY)
file(GLOB pages ${prefix}/${CPACK_TAVRIN_MANDIR}/man1/*.1)
foreach(page ${pages})
  execute_process(COMMAND gzip -n -9 -f ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
