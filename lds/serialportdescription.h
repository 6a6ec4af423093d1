#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

class QSerialPortInfo;

namespace lds {

// What the machine tells about one serial port, as plain values, so that the
// texts published about ports can be built from real ports (QSerialPortInfo)
// and from fixtures alike. A plain value; copies are independent.
struct SerialPortDescription
{
    QString portName;
    QString description;
    QString manufacturer;
    QString serialNumber;
    QString systemLocation;
    quint16 vendorIdentifier = 0;  // USB vendor id, 0 when the port has none
    quint16 productIdentifier = 0; // USB product id, 0 when the port has none
};

// The seven texts of one port: name, description, manufacturer, serial number,
// system location, vendor and product identifier. The description, the
// manufacturer and the serial number read "N/A" when empty; the identifiers
// are lower-case hexadecimal without prefix or leading zeros, "N/A" when 0.
QStringList portInfoTexts(const SerialPortDescription &port);

// The port list text: {"specialType":"StringList","stringList":[names...]},
// compact JSON, the names in the order given.
QString portListJson(const QVector<SerialPortDescription> &ports);

// The description of a port as Qt reports it; Qt reports an identifier the
// port lacks as 0.
SerialPortDescription describePort(const QSerialPortInfo &info);

// The machine's serial ports now, in the order QSerialPortInfo lists them.
QVector<SerialPortDescription> availableSerialPorts();

} // namespace lds
