/*
 * Turns serial ports into the texts published about them. describePort copies what Qt reports into
 * a plain SerialPortDescription, and availableSerialPorts does so for each port of the machine.
 * The two text builders work from such values alone, so they need no hardware, and nothing is kept
 * between calls.
 */
#include "serialportdescription.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>

namespace {

// An array rather than a pointer, so that sizeof below counts the characters: 4 bytes less the
// closing zero make 3.
constexpr char kBlank[] = "N/A";
// Constant-initialised, so no code runs for it before main.
constexpr QLatin1String blankString(kBlank, int(sizeof(kBlank)) - 1);
constexpr int kHexBase = 16;

QString orBlank(const QString &text)
{
    return text.isEmpty() ? blankString : text;
}

QString identifierText(quint16 identifier)
{
    // The identifier 1027 gives "403".
    return identifier == 0 ? blankString : QString::number(identifier, kHexBase);
}

} // namespace

namespace lds {

QStringList portInfoTexts(const SerialPortDescription &port)
{
    // The port name and the system location go in unchanged, even when empty; the other five fall
    // back to the blank text.
    return QStringList{
        port.portName,
        orBlank(port.description),
        orBlank(port.manufacturer),
        orBlank(port.serialNumber),
        port.systemLocation,
        identifierText(port.vendorIdentifier),
        identifierText(port.productIdentifier),
    };
}

QString portListJson(const QVector<SerialPortDescription> &ports)
{
    // Without ports the array stays empty, and the text still holds both keys, with "stringList"
    // as [].
    QJsonArray names;
    for (const SerialPortDescription &port : ports)
        names.append(port.portName);
    // QJsonObject keeps its keys sorted, which is also the order published:
    // "specialType" before "stringList".
    const QJsonObject list{
        {QStringLiteral("specialType"), QStringLiteral("StringList")},
        {QStringLiteral("stringList"), names},
    };
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

SerialPortDescription describePort(const QSerialPortInfo &info)
{
    SerialPortDescription port;
    port.portName = info.portName();
    port.description = info.description();
    port.manufacturer = info.manufacturer();
    port.serialNumber = info.serialNumber();
    port.systemLocation = info.systemLocation();
    port.vendorIdentifier = info.vendorIdentifier();
    port.productIdentifier = info.productIdentifier();
    return port;
}

QVector<SerialPortDescription> availableSerialPorts()
{
    QVector<SerialPortDescription> ports;
    // Held in a const list, so that the loop below reads it without detaching a copy.
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    ports.reserve(infos.size());
    for (const QSerialPortInfo &info : infos)
        ports.append(describePort(info));
    return ports;
}

} // namespace lds
