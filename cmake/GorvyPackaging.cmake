# The Debian package, built by `cpack -G DEB` in a configured build folder
# (scripts/package does it all). Its name and version are the project's
# (project(gorvy VERSION ...)), its dependencies come from the shared
# libraries its programs link (dpkg-shlibdeps, from the package dpkg-dev).
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package: the package
# installs under the configured prefix, which the systemd unit's ExecStart
# names, so the two cannot disagree.

set(CPACK_GENERATOR "DEB" CACHE STRING "CPack generators to run")
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Debian keeps the synopsis under 80 characters, without the package's name.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "robot module for motor control and a laser distance sensor")
set(CPACK_PACKAGE_VENDOR "Gorvy developers")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}") # other generators
# Only what runs on the robot; the Development component (the link
# libzuTools.so) stays out of it.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Runtime;/")
set(CPACK_STRIP_FILES ON)

# gorvy_VERSION_amd64.deb, the name Debian's tools give it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Gorvy developers <maintainers@users.noreply.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The synopsis line comes from the summary above; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Gorvy is a module for a host automation framework, for a small mobile robot.
The module connects to a host over TCP (127.0.0.1:8080) and publishes value
objects that the host reads and writes: two motor drive values packed into a
motor command frame. The package holds the module program gorvy, the host
tool zuhost (commands, a prompt, watch, and a daemon that holds the module
for them), the laser distance sensor viewer and simulator, the framework
library libzuTools.so.1, the module as a Qt plugin, systemd units that run
the module headless and the zuhost daemon (installed, not enabled), manual
pages, a bash completion for zuhost and a desktop entry. zuhost serve can
bridge the module to an MQTT broker as one robot of a fleet
(/etc/zuhost/zuhost.conf; off by default).")
# Depends from the ELF files' NEEDED entries; libzuTools is our own and is
# found inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its SQL drivers as plugins, which no ELF file names: the fleet's
# history (history/) opens SQLite files and PostgreSQL servers through them.
# dpkg-shlibdeps' list is added to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite, libqt5sql5-psql")
# libzuTools.so.1 is a shared library in a public folder: a shlibs file for
# packages linking it, and the ldconfig trigger that keeps the cache current.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stop the service when the package goes away, pick up a changed unit on an
# upgrade; nothing is enabled or started on installation. The triggers file
# runs ldconfig for the library; conffiles keeps a changed /etc/zuhost/zuhost.conf
# on an upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/triggers"
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
