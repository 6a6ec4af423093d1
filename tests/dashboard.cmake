# The web dashboard: its server and access checks in Qt tests over an
# in-memory backend, and the page in headless Chromium (tests/dashboard_browser.py).
gorvy_add_library(fakedashboard STATIC SOURCES fakedashboardbackend.cpp fakedashboardbackend.h
                  fakedashboardhistory.cpp fakedashboardhistory.h)
target_link_libraries(fakedashboard PUBLIC web ${host_libs} motor motordrive)

add_executable(dashboard-test-server dashboardtestserver.cpp)
target_link_libraries(dashboard-test-server PRIVATE fakedashboard gorvy_warnings)

gorvy_add_test(tst_dashboardrequest SOURCES tst_dashboardrequest.cpp LIBS web)
gorvy_add_test(tst_dashboardaccess SOURCES tst_dashboardaccess.cpp LIBS web)
gorvy_add_test(tst_dashboardtoken SOURCES tst_dashboardtoken.cpp LIBS web)
gorvy_add_test(tst_dashboardrequestlog SOURCES tst_dashboardrequestlog.cpp LIBS web)
gorvy_add_test(tst_dashboardserver SOURCES tst_dashboardserver.cpp LIBS fakedashboard)

# The page in headless Chromium. Debian's python3 (python3-selenium is a
# Debian package), not whichever python3 comes first on the PATH.
find_program(GORVY_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(GORVY_DEBIAN_PYTHON)
  set(dashboard_browser ${GORVY_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/dashboard_browser.py
      --server $<TARGET_FILE:dashboard-test-server>)
  add_test(NAME dashboard_browser COMMAND ${dashboard_browser})
  # On an address of a network namespace of its own, with a token.
  add_test(NAME dashboard_browser_remote COMMAND ${dashboard_browser} --netns)
  # The page against zuhost itself: serve --http with the real gorvy, and
  # dashboard --mqtt over a real mosquitto with two simulated robots, all in
  # a network namespace of its own.
  add_test(NAME dashboard_system
           COMMAND ${GORVY_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/dashboard_system.py
                   --zuhost $<TARGET_FILE:zuhost> --gorvy $<TARGET_FILE:gorvy>)
  set_tests_properties(dashboard_browser dashboard_browser_remote dashboard_system PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS system)
endif()

# The committed npm-built files are those of the version pinned in the lock file.
add_test(NAME dashboard_vendor_pinned
         COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${PROJECT_SOURCE_DIR}/web
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dashboard_vendor.cmake)
set_tests_properties(dashboard_vendor_pinned PROPERTIES LABELS check)

# Installed, the page is served from DATADIR/zuhost/dashboard beside BINDIR.
add_test(NAME dashboard_install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_dashboard_install.sh ${PROJECT_BINARY_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/dashboard_install_prefix
                 $<TARGET_FILE:dashboard-test-server> ${ZU_DASHBOARD_INSTALL_DIR})
set_tests_properties(dashboard_install PROPERTIES LABELS system)
