// The texts published about serial ports, built from plain port descriptions:
// seven texts per port with their "N/A" substitutes and hexadecimal
// identifiers, and the JSON list of port names.

#include "lds/serialportdescription.h"

#include <QtTest>

using lds::SerialPortDescription;

// Checks two pure functions by comparing whole results with tables of expected values. Each _data
// slot fills named rows, and QTest then runs the slot of the same name once per row, fetching the
// columns by the names given there. Most rows start from one fully described port and change a
// single field, so a failing row points at the rule it varies. The metatype declaration lets a
// port travel through a table column, and it has to stand before the first column that uses the
// type.
Q_DECLARE_METATYPE(SerialPortDescription)

namespace {

// The baseline port with every field filled. Its identifiers are numbers here and texts in the
// result: 0x0403 is expected as "403", 0x6001 as "6001".
SerialPortDescription usbAdapter()
{
    SerialPortDescription port;
    port.portName = QStringLiteral("ttyUSB0");
    port.description = QStringLiteral("FT232R USB UART");
    port.manufacturer = QStringLiteral("FTDI");
    port.serialNumber = QStringLiteral("A50285BI");
    port.systemLocation = QStringLiteral("/dev/ttyUSB0");
    port.vendorIdentifier = 0x0403;
    port.productIdentifier = 0x6001;
    return port;
}

} // namespace

class TestSerialPortDescription : public QObject
{
    Q_OBJECT

private slots:
    void sevenTexts_data();
    void sevenTexts();
    void portList_data();
    void portList();
};

void TestSerialPortDescription::sevenTexts_data()
{
    QTest::addColumn<SerialPortDescription>("port");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("USB adapter") << usbAdapter()
        << QStringList{"ttyUSB0", "FT232R USB UART", "FTDI", "A50285BI", "/dev/ttyUSB0", "403", "6001"};

    SerialPortDescription lowIds = usbAdapter();
    // The upper byte is zero, so a formatter padding to four digits would give "00ff", and an
    // upper-case one "FF".
    lowIds.productIdentifier = 0x00ff;
    QTest::newRow("identifiers without leading zeros, lower case")
        << lowIds << QStringList{"ttyUSB0", "FT232R USB UART", "FTDI", "A50285BI", "/dev/ttyUSB0", "403", "ff"};

    // The identifiers keep their defaults, which have to come out as "N/A" and not as a number.
    SerialPortDescription onboard;
    onboard.portName = QStringLiteral("ttyS0");
    onboard.systemLocation = QStringLiteral("/dev/ttyS0");
    QTest::newRow("no USB identifiers, nothing described")
        << onboard << QStringList{"ttyS0", "N/A", "N/A", "N/A", "/dev/ttyS0", "N/A", "N/A"};

    SerialPortDescription noMaker = usbAdapter();
    noMaker.manufacturer.clear();
    QTest::newRow("empty manufacturer only")
        << noMaker << QStringList{"ttyUSB0", "FT232R USB UART", "N/A", "A50285BI", "/dev/ttyUSB0", "403", "6001"};

    // Name and location have no substitute: an empty one stays empty.
    SerialPortDescription blank;
    QTest::newRow("empty name and location stay empty")
        << blank << QStringList{"", "N/A", "N/A", "N/A", "", "N/A", "N/A"};
}

void TestSerialPortDescription::sevenTexts()
{
    QFETCH(SerialPortDescription, port);
    QFETCH(QStringList, texts);
    QCOMPARE(lds::portInfoTexts(port), texts);
}

void TestSerialPortDescription::portList_data()
{
    QTest::addColumn<QVector<SerialPortDescription>>("ports");
    QTest::addColumn<QString>("json");

    QTest::newRow("no ports") << QVector<SerialPortDescription>{}
                              << QStringLiteral(R"({"specialType":"StringList","stringList":[]})");

    SerialPortDescription second;
    second.portName = QStringLiteral("ttyACM0");
    // The given order is the reverse of the alphabetical one, so a list that sorted the names
    // would fail here.
    QTest::newRow("two ports, in the order given")
        << QVector<SerialPortDescription>{usbAdapter(), second}
        << QStringLiteral(R"({"specialType":"StringList","stringList":["ttyUSB0","ttyACM0"]})");
}

void TestSerialPortDescription::portList()
{
    QFETCH(QVector<SerialPortDescription>, ports);
    QFETCH(QString, json);
    // Compared as text, so the order of the keys and the absence of spaces count too.
    QCOMPARE(lds::portListJson(ports), json);
}

QTEST_APPLESS_MAIN(TestSerialPortDescription)
#include "tst_serialportdescription.moc"
