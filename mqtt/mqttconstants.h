#pragma once

#include "core/vocabulary.h"

#include <QtGlobal>

// Limits and defaults of the MQTT client and of the fleet topics, kept in one
// place. The reconnection delays are the module link's (zu::kBackoff* in
// frameworkconstants.h).
namespace mqtt {

// Broker connection
constexpr quint16 kMqttDefaultPort = 1883;       // mqtt://
constexpr quint16 kMqttsDefaultPort = 8883;      // mqtts://
constexpr int kMqttDefaultKeepAliveSeconds = 30; // also bounds a connection attempt
constexpr int kMqttMinKeepAliveSeconds = 5;      // libmosquitto refuses less
constexpr int kMqttMaxKeepAliveSeconds = 65535;  // the CONNECT field is 16 bits
constexpr int kMqttHousekeepingMarginMs =
    1000; // libmosquitto's keep-alive clock counts whole seconds
constexpr int kMqttMaxPasswordFileBytes = 4096; // more is not a password file
// QoS 1 and 2 messages the broker may have in flight to the client at once
// (MQTT 5 receive maximum): libmosquitto's default, and the most there is.
// mosquitto holds at most max_queued_messages (default 1000) more for a
// client and drops the rest, retained messages of a new subscription
// included: a reader of many retained topics takes the most.
constexpr int kMqttDefaultReceiveMaximum = 20;
constexpr int kMqttMaxReceiveMaximum = 65535;
// Refused topics whose refusal was logged on this connection (one line
// each); past this many the record starts over, so that a requester naming
// ever new response topics costs log lines, not memory.
constexpr int kMqttMaxRefusedTopicsLogged = 64;
// User properties of a received message kept (MqttMessage::userProperties).
constexpr int kMqttMaxUserProperties = 16;
// An incoming message is held whole before any limit below applies:
// libmosquitto takes packets of any size. The broker bounds them, with
// mosquitto's max_packet_size (docs/mqtt.md).

// The check of what a plaintext broker sends before libmosquitto reads it
// (MqttBrokerGuard). A packet other than PUBLISH, and a PUBLISH's topic,
// packet id and properties, are checked whole, so they are held whole: one
// larger than this ends the connection as a broker fault. A PUBLISH payload
// past it passes unheld and unchecked (the broker bounds messages).
constexpr int kMqttMaxCheckedPacketBytes = 1024 * 1024;
constexpr int kMqttGuardChunkBytes = 64 * 1024; // one read or write between the sockets
// libmosquitto's end of the socket pair takes at most about this much (the
// kernel doubles it), so what it writes waits in its own queue, which an
// orderly disconnect sends out in full, not in the pair.
constexpr int kMqttGuardLibrarySendBufferBytes = 16 * 1024;
// An orderly disconnect sends what libmosquitto wrote last (its DISCONNECT)
// to the broker within this bound, then closes the connection.
constexpr int kMqttGuardFlushTimeoutMs = 2000;

namespace fleet {

// Topics: zu/v1/ROBOT/...; "protocol" in the status message.
constexpr int kProtocolVersion = 1;
// A robot id is one topic level and, with the ACL's %u, a broker user name;
// a Linux host name (the default id) has at most 64 bytes.
constexpr int kMaxRobotIdBytes = 64;
// A command payload (larger ones are refused before they are parsed) and
// the operations in one batch: the request core's bounds.
using core::kMaxBatchOps;
using core::kMaxCommandBytes;
// Commands a bridge holds at once (running or waiting for the module); a
// flood of commands beyond that is refused, not queued.
constexpr int kMaxCommandsHeld = 256;
// Value topics (zu/v1/ROBOT/value/COMPONENT/OBJECT) kept per robot, by the
// bridge that publishes them and by the dashboard that reads them: far more
// objects than a module has, and a bound on what a module sending events of
// ever new names, or a misbehaving publisher, can make a process hold.
constexpr int kMaxValueTopicsPerRobot = 4096;
// A controller stamps each command with a deadline (its reply timeout from
// the moment it sends) and waits this much longer for the reply, in ms: the
// reply's way back through the broker, so that a command that ran before its
// deadline has been heard of before the controller gives up.
constexpr int kCommandDeadlineMarginMs = 1000;
// The bridge's log lines about refused commands (no response topic, a
// response topic outside the robot's reply space): at most this many per
// window, then one line with how many more there were.
constexpr int kMaxRefusalLogLinesPerWindow = 10;
constexpr int kRefusalLogWindowMs = 60 * 1000;

} // namespace fleet
} // namespace mqtt
