# The MQTT client and the fleet topics' messages. The client's tests run
# Debian's mosquitto broker and mosquitto-clients; mqttwillclient is a process
# for them to kill.
gorvy_add_test(tst_fleetcommand SOURCES tst_fleetcommand.cpp LIBS mqtt)

# The check of a broker's packets before libmosquitto reads them.
gorvy_add_test(tst_mqttbrokerguard SOURCES tst_mqttbrokerguard.cpp LIBS mqtt testsupport)

add_executable(mqttwillclient mqttwillclient.cpp)
target_link_libraries(mqttwillclient PRIVATE mqtt gorvy_warnings)

gorvy_add_test(tst_mqttclient SYSTEM SOURCES tst_mqttclient.cpp ${PROJECT_SOURCE_DIR}/testsupport/mosquittobroker.h ${PROJECT_SOURCE_DIR}/testsupport/mosquittotools.h LIBS mqtt Qt5::Network)
target_compile_definitions(tst_mqttclient PRIVATE MQTT_WILL_CLIENT="$<TARGET_FILE:mqttwillclient>"
                                                  GORVY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(tst_mqttclient mqttwillclient)

# The fleet's dashboard backend against a real broker, a test client as the robot's bridge.
gorvy_add_test(tst_fleetdashboardbackend SYSTEM SOURCES tst_fleetdashboardbackend.cpp
               ${PROJECT_SOURCE_DIR}/testsupport/mosquittobroker.h LIBS ${host_libs} motor motordrive mqtt Qt5::Network)

# zuhost serve --mqtt between the real broker and the real gorvy, on the
# module's fixed port 8080 in a network namespace of its own.
gorvy_add_test(tst_mqttbridge SERIAL OWN_NETWORK SOURCES tst_mqttbridge.cpp
               ${PROJECT_SOURCE_DIR}/testsupport/mosquittotools.h LIBS ${host_libs} motordrive testsupport mqtt Qt5::Network)
target_compile_definitions(tst_mqttbridge PRIVATE ZUHOST_PATH="$<TARGET_FILE:zuhost>"
                                                  GORVY_PATH="$<TARGET_FILE:gorvy>"
                                                  GORVY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(tst_mqttbridge zuhost gorvy)

# The fleet simulation's controller against a real broker and a client that
# plays a robot.
gorvy_add_test(tst_fleetdriver SYSTEM SOURCES tst_fleetdriver.cpp ${PROJECT_SOURCE_DIR}/testsupport/mosquittobroker.h
               LIBS mqtt motor zutools testsupport Qt5::Network)
target_compile_definitions(tst_fleetdriver PRIVATE FLEETDRIVER_PATH="$<TARGET_FILE:gorvy-fleetdriver>")
add_dependencies(tst_fleetdriver gorvy-fleetdriver)
