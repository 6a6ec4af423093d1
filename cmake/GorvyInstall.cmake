# Install rules: what `cmake --install` puts where under the prefix.
#
#   bin/                          gorvy, zuhost, gorvy-lds-viewer, gorvy-lds-sim
#   LIBEXECDIR/gorvy/             zuhost-serve, zuhost-dashboard, zuhost-mqtt: the
#                                 programs zuhost runs serve, dashboard and --mqtt in
#                                 (GORVY_INSTALL_HELPERDIR, off PATH)
#   LIBDIR/                       libzuTools.so.1.0.0, libzuTools.so.1 (and the
#                                 libzuTools.so link, component Development)
#   LIBDIR/gorvy/plugins/         libgorvyplugin.so
#   lib/systemd/system/           gorvy.service, zuhost.service (installed, not enabled)
#   share/man/man1/               zuhost.1.gz, gorvy.1.gz, gorvy-lds-viewer.1.gz,
#                                 gorvy-lds-sim.1.gz (from docs/man/*.scd)
#   share/bash-completion/completions/zuhost
#   share/applications/           gorvy.desktop
#   share/icons/hicolor/scalable/apps/gorvy.svg
#   share/doc/gorvy/              README.md and docs/
#   share/doc/gorvy/examples/mosquitto/  the broker's configuration and ACL of
#                                 docs/mqtt.md (zu.conf, zu.acl), and a site
#                                 broker's bridge to it (zu-site-bridge.conf,
#                                 zu-sites.acl)
#   SYSCONFDIR/zuhost/zuhost.conf the daemon's settings (/etc for the /usr prefix;
#                                 a conffile of the package)
#
# The programs and the plugin find libzuTools through a run path relative to
# their own location ($ORIGIN), so an installed tree works wherever it lands:
# the package's /usr, /usr/local, or a temporary prefix in a test.
#
# Everything a robot needs is in the component Runtime, which is what the
# package holds; the link libzuTools.so only serves linking against the
# library and is in the component Development.
include(GNUInstallDirs)

# The plugin is loaded by path (QPluginLoader), never linked against, so it
# does not belong among the shared libraries of LIBDIR.
set(GORVY_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/gorvy/plugins" CACHE STRING
    "Where the module's Qt plugin is installed, relative to the prefix")
# systemd looks in PREFIX/lib/systemd/system for /usr and /usr/local, whatever
# the multiarch LIBDIR is.
set(GORVY_INSTALL_SYSTEMDUNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")

# Run paths from each installed folder to LIBDIR. Computed rather than written
# as "../lib", so that a changed BINDIR or LIBDIR keeps them right.
file(RELATIVE_PATH gorvy_bin_to_lib
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(IS_ABSOLUTE "${GORVY_INSTALL_PLUGINDIR}")
  set(gorvy_plugindir_full "${GORVY_INSTALL_PLUGINDIR}")
else()
  set(gorvy_plugindir_full "${CMAKE_INSTALL_PREFIX}/${GORVY_INSTALL_PLUGINDIR}")
endif()
file(RELATIVE_PATH gorvy_plugin_to_lib
     "${gorvy_plugindir_full}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(IS_ABSOLUTE "${GORVY_INSTALL_HELPERDIR}")
  set(gorvy_helperdir_full "${GORVY_INSTALL_HELPERDIR}")
else()
  set(gorvy_helperdir_full "${CMAKE_INSTALL_PREFIX}/${GORVY_INSTALL_HELPERDIR}")
endif()
file(RELATIVE_PATH gorvy_helper_to_lib
     "${gorvy_helperdir_full}" "${CMAKE_INSTALL_FULL_LIBDIR}")
# "$ORIGIN/../.." rather than "$ORIGIN/../../", "$ORIGIN" for the same folder.
foreach(var gorvy_bin_to_lib gorvy_plugin_to_lib gorvy_helper_to_lib)
  string(REGEX REPLACE "/+$" "" ${var} "${${var}}")
  if(${var} STREQUAL "")
    set(${var} "$ORIGIN")
  else()
    set(${var} "$ORIGIN/${${var}}")
  endif()
endforeach()

set(gorvy_programs gorvy zuhost gorvy-lds-viewer gorvy-lds-sim)
set_target_properties(${gorvy_programs} PROPERTIES
  INSTALL_RPATH "${gorvy_bin_to_lib}")
set_target_properties(gorvyplugin PROPERTIES
  INSTALL_RPATH "${gorvy_plugin_to_lib}")

install(TARGETS ${gorvy_programs}
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
set(gorvy_helpers zuhost-serve zuhost-dashboard zuhost-mqtt)
set_target_properties(${gorvy_helpers} PROPERTIES
  INSTALL_RPATH "${gorvy_helper_to_lib}")
install(TARGETS ${gorvy_helpers}
  RUNTIME DESTINATION "${GORVY_INSTALL_HELPERDIR}" COMPONENT Runtime)
install(TARGETS zutools
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_SKIP)
install(TARGETS zutools
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development NAMELINK_ONLY)
install(TARGETS gorvyplugin
  LIBRARY DESTINATION "${GORVY_INSTALL_PLUGINDIR}" COMPONENT Runtime)

# The unit names the program by its absolute path under the configured
# prefix; a package is configured with the prefix it installs to (/usr).
foreach(unit gorvy zuhost)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/${unit}.service.in"
                 "${PROJECT_BINARY_DIR}/packaging/${unit}.service" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${unit}.service"
    DESTINATION "${GORVY_INSTALL_SYSTEMDUNITDIR}" COMPONENT Runtime)
endforeach()
# The package's (prefix /usr) goes to /etc; any other prefix keeps it inside.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(gorvy_confdir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/zuhost")
else()
  set(gorvy_confdir "${CMAKE_INSTALL_SYSCONFDIR}/zuhost")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/zuhost.conf"
  DESTINATION "${gorvy_confdir}" COMPONENT Runtime)
install(FILES ${GORVY_MAN_PAGES}
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)
# bash-completion loads it by the command's name when zuhost is completed.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/zuhost.bash-completion"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME zuhost
  COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/gorvy.desktop"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT Runtime)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/gorvy.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT Runtime)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/web/page/" DESTINATION "${ZU_DASHBOARD_INSTALL_DIR}" COMPONENT Runtime) # the dashboard's page

# The README and docs/ keep their relative layout, so the README's links work
# in the installed copy. A directory rule picks up documents added later.
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Runtime)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs" COMPONENT Runtime
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)
# The broker's configuration and ACL as docs/mqtt.md shows them, to copy to
# /etc/mosquitto (tst_mqttclient checks that they are the document's).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/mosquitto/zu.conf"
              "${PROJECT_SOURCE_DIR}/packaging/mosquitto/zu.acl"
              "${PROJECT_SOURCE_DIR}/packaging/mosquitto/zu-site-bridge.conf"
              "${PROJECT_SOURCE_DIR}/packaging/mosquitto/zu-sites.acl"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples/mosquitto" COMPONENT Runtime)
