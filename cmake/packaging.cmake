# Installation rules and the Debian package (cpack -G DEB).
#
# The package is laid out for /usr: configure it with -DCMAKE_INSTALL_PREFIX=/usr, which also
# puts the service's defaults file in /etc/default. .ci/package-check builds and checks it.

include(GNUInstallDirs)

set(UDPSERVER_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS udpserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(udpserverManPages udpserver)
if(TARGET udpclient)
  install(TARGETS udpclient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND udpserverManPages udpclient)
endif()

# Man pages go out gzipped, as Debian expects; -n keeps the archives reproducible.
find_program(GZIP_PROGRAM gzip)
set(manOutputs)
foreach(page IN LISTS udpserverManPages)
  set(source ${UDPSERVER_PACKAGING_DIR}/${page}.1)
  if(GZIP_PROGRAM)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${GZIP_PROGRAM} -9n -c ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Compressing ${page}.1"
      VERBATIM)
  else()
    set(output ${source})
  endif()
  list(APPEND manOutputs ${output})
endforeach()
add_custom_target(udpserver_man_pages ALL DEPENDS ${manOutputs})
install(FILES ${manOutputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${UDPSERVER_PACKAGING_DIR}/udpserver.service DESTINATION lib/systemd/system)
# Alerting rules for the metrics endpoint, for the operator's Prometheus to load.
install(FILES ${UDPSERVER_PACKAGING_DIR}/prometheus/udpserver-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
# A Grafana dashboard of the metrics, for a fleet: its Prometheus and instances are variables.
install(FILES ${UDPSERVER_PACKAGING_DIR}/grafana/udpserver.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/udpserver/grafana)
# A drop-in that admits only some networks through the unit's address filter.
install(FILES ${UDPSERVER_PACKAGING_DIR}/examples/udpserver-address-filter.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Under /usr the defaults file belongs in /etc; under any other prefix it stays beneath the
# prefix, relative, so that cmake --install --prefix can move it.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(defaultsDir ${CMAKE_INSTALL_SYSCONFDIR}/default)
else()
  set(defaultsDir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
endif()
install(FILES ${UDPSERVER_PACKAGING_DIR}/udpserver.default DESTINATION ${defaultsDir}
        RENAME udpserver)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME udpserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "udpserver team <udpserver-team@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network bandwidth measurement server")
set(CPACK_PACKAGE_DESCRIPTION
    "udpserver lets a client measure the bandwidth of the network path between\n\
the two of them, in either direction. Over a TCP control connection the\n\
client opens upload and download sessions; over UDP it sends paced datagrams\n\
that the server time-stamps and reports back as JSON (upload), or has the\n\
server send it a paced stream (download). The server also echoes datagrams.\n\
Sessions live in memory for about ten seconds; there is no authentication.\n\
The package runs the server as a hardened systemd service; it also holds\n\
udpclient, a client for these tests.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${UDPSERVER_PACKAGING_DIR}/debian/conffiles
    ${UDPSERVER_PACKAGING_DIR}/debian/postinst
    ${UDPSERVER_PACKAGING_DIR}/debian/prerm
    ${UDPSERVER_PACKAGING_DIR}/debian/postrm)

# Elsewhere the defaults file would land outside /etc and the unit would name the wrong program.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  include(CPack)
else()
  message(STATUS "Debian package: configure with -DCMAKE_INSTALL_PREFIX=/usr to build it")
endif()
