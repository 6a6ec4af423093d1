// The laser distance sensor component driven as the framework and a host
// drive it: its published objects, the option lists and selectors, host writes
// of "comport" that reopen the port (a pseudo-terminal here), a port that
// fails while open, what poll() takes per refresh, the range display after a
// known revolution, and what is left after onDestroy and destruction.

#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "ldssim/ptypair.h"
#include "tests/support/hostwrite.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QtCharts/QChartView>
#include <QtCharts/QLegend>
#include <QtCharts/QPolarChart>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

using lds::PtyPair;

using namespace QtCharts;
using lds::SerialPortDescription;

Q_DECLARE_METATYPE(SerialPortDescription)

namespace {

// ---- log capture -----------------------------------------------------------

struct LogLine
{
    QString category;
    QString text;
};

QVector<LogLine> capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    capturedLog.append({category, text});
    // Qt's own debug chatter (all debug output is on in the test run) would
    // only crowd out the test's own lines.
    if (type == QtDebugMsg && category.startsWith(QLatin1String("qt.")))
        return;
    if (previousHandler)
        previousHandler(type, context, text);
}

QStringList logLines(const char *category)
{
    QStringList lines;
    for (const LogLine &line : qAsConst(capturedLog))
        if (line.category == QLatin1String(category))
            lines.append(line.text);
    return lines;
}

// The option lists as the component reports them before QApplication exists.
QList<QStringList> listsAtStart;

// ---- pseudo-terminal -------------------------------------------------------

// A pseudo-terminal standing in for the sensor's serial device: the component
// opens `name`, the test writes the sensor's bytes to the master side and
// reads the line settings the component applied (on Linux the master side
// reports the terminal side's settings).
class Pty : public PtyPair
{
public:
    Pty() { ::fcntl(master(), F_SETFL, ::fcntl(master(), F_GETFL) | O_NONBLOCK); }

    // Writes all of `bytes`, letting the event loop run (and the port read)
    // whenever the terminal's buffer is full.
    bool write(const QByteArray &bytes) { return writeAll(bytes); }

    // Writes what the terminal takes of `bytes` now, without waiting;
    // returns how much that was.
    int writeSome(const QByteArray &bytes)
    {
        const ssize_t n = ::write(master(), bytes.constData(), size_t(bytes.size()));
        return n > 0 ? int(n) : 0;
    }

    termios settings() const
    {
        termios t{};
        tcgetattr(master(), &t);
        return t;
    }

    // Marks the line with 9600 baud, so that a later reopen shows as 230400.
    void markSlow()
    {
        termios t = settings();
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(master(), TCSANOW, &t);
    }
};

// ---- sensor bytes ----------------------------------------------------------

void put16(QByteArray &out, quint16 value)
{
    out.append(char(value & 0xff));
    out.append(char(value >> 8));
}

QByteArray packet(int number, const QVector<quint16> &ranges)
{
    QByteArray out;
    out.append(char(0xFA));
    out.append(char(0xA0 + number));
    put16(out, 3000);
    for (int k = 0; k < 6; ++k) {
        put16(out, 1000);
        put16(out, ranges[6 * number + k]);
        put16(out, 0);
    }
    put16(out, 0);
    return out;
}

QByteArray revolution(const QVector<quint16> &ranges)
{
    QByteArray out;
    for (int p = 0; p < 60; ++p)
        out += packet(p, ranges);
    return out;
}

// A known revolution: every degree a different radius, all on the chart.
QVector<quint16> knownRanges()
{
    QVector<quint16> ranges(360);
    for (int degree = 0; degree < 360; ++degree)
        ranges[degree] = quint16(1000 + 7 * degree);
    return ranges;
}

QVector<QPointF> pointsOf(const QVector<quint16> &ranges)
{
    QVector<QPointF> points;
    for (int degree = 0; degree < 360; ++degree)
        points.append(QPointF(degree, ranges[degree]));
    return points;
}

// ---- fixtures --------------------------------------------------------------

SerialPortDescription usbPort()
{
    SerialPortDescription port;
    port.portName = QStringLiteral("ttyUSB0");
    port.description = QStringLiteral("CP2102 USB to UART Bridge Controller");
    port.manufacturer = QStringLiteral("Silicon Labs");
    port.serialNumber = QStringLiteral("0001");
    port.systemLocation = QStringLiteral("/dev/ttyUSB0");
    port.vendorIdentifier = 0x10c4;
    port.productIdentifier = 0xea60;
    return port;
}

SerialPortDescription onboardPort()
{
    SerialPortDescription port;
    port.portName = QStringLiteral("ttyS0");
    port.systemLocation = QStringLiteral("/dev/ttyS0");
    return port;
}

enum Option { BaudRate, DataBits, StopBits, Parity, FlowControl };

void select(GorvyLDSComponent &c, int option, int index)
{
    switch (option) {
    case BaudRate: c.selectBaudRateByIndex(index); break;
    case DataBits: c.selectDataBitsByIndex(index); break;
    case StopBits: c.selectStopBitsByIndex(index); break;
    case Parity: c.selectParityBitsByIndex(index); break;
    case FlowControl: c.selectFlowControlByIndex(index); break;
    }
}

QVector<qint32> settingsOf(const GorvyLDSComponent &c)
{
    return {c.baudRate, c.dataBits, c.stopBits, c.parity, c.flowControl};
}

const QVector<qint32> kDefaultSettings{9600, 8, 1, 0, 0};

void refresh(GorvyLDSComponent &c)
{
    QVERIFY(QMetaObject::invokeMethod(&c, "loadData", Qt::DirectConnection));
}

bool isReddish(QRgb pixel)
{
    return qRed(pixel) >= 200 && qGreen(pixel) <= 110 && qBlue(pixel) <= 110;
}

} // namespace

class TestGorvyLDSComponent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void publishedObjects();
    void portListText_data();
    void portListText();
    void optionListsExistBeforeMain();
    void selectors_data();
    void selectors();

    void hostWriteOpensPort_data();
    void hostWriteOpensPort();
    void otherNamesChangeNothing_data();
    void otherNamesChangeNothing();
    void comPortInfoIsRebuiltNotAppended();
    void unopenablePortStaysQuiet();
    void portFailingWhileOpenClosesOnce_data();
    void portFailingWhileOpenClosesOnce();
    void failedPortNameIsEscaped();
    void writesWithoutPortTouchNoPort_data();
    void writesWithoutPortTouchNoPort();

    void pollTakesAtMostOneRevolution();
    void fastPeerWaitsInTheKernel();
    void displayShowsKnownRevolution();
    void unchangedTableIsNotReplaced();
    void destructionReleasesDisplay_data();
    void destructionReleasesDisplay();

private:
    std::unique_ptr<GorvyLDSComponent> makeComponent();
    // A created component whose "comport" the host set to `pty`.
    std::unique_ptr<GorvyLDSComponent> openOn(const Pty &pty);

    QVector<SerialPortDescription> m_ports;
};

std::unique_ptr<GorvyLDSComponent> TestGorvyLDSComponent::makeComponent()
{
    return std::make_unique<GorvyLDSComponent>(nullptr, [this] { return m_ports; });
}

std::unique_ptr<GorvyLDSComponent> TestGorvyLDSComponent::openOn(const Pty &pty)
{
    std::unique_ptr<GorvyLDSComponent> c = makeComponent();
    c->onCreate();
    zutest::hostWrite(*c, QStringLiteral("comport"), pty.name.toUtf8());
    return c;
}

// Qt Test installs its own message handler when it starts; capture behind it.
void TestGorvyLDSComponent::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
}

void TestGorvyLDSComponent::init()
{
    m_ports = {usbPort(), onboardPort()};
    capturedLog.clear();
}

void TestGorvyLDSComponent::publishedObjects()
{
    auto c = makeComponent();
    QCOMPARE(c->name(), QStringLiteral("gorvyLDSControl"));
    QCOMPARE(c->description.value, QStringLiteral("Компонент управления моторами робота"));

    const QVector<ObjectBase *> &bound = c->boundObjects();
    QCOMPARE(bound.size(), 2);
    QCOMPARE(bound[0], static_cast<ObjectBase *>(&c->comport));
    QCOMPARE(bound[1], static_cast<ObjectBase *>(&c->outInfo));
    QCOMPARE(c->comport.name, QStringLiteral("comport"));
    QCOMPARE(int(c->comport.flags & 0x0E), 0x0E);
    QCOMPARE(c->outInfo.name, QStringLiteral("outInfo"));
    QCOMPARE(int(c->outInfo.flags & 0x07), 0x03);

    QByteArray value;
    QVERIFY(c->comport.readMeta(value, ObjectBase::Value));
    QCOMPARE(value, QByteArray("COM19"));

    // The host reads "outInfo" but cannot write it; it stays empty.
    QVERIFY(zutest::hostWrite(*c, QStringLiteral("outInfo"), "x"));
    QByteArray info("prefix");
    QVERIFY(c->outInfo.readMeta(info, ObjectBase::Value));
    QCOMPARE(info, QByteArray("prefix"));
}

void TestGorvyLDSComponent::portListText_data()
{
    QTest::addColumn<QVector<SerialPortDescription>>("ports");
    QTest::addColumn<QByteArray>("text4");

    QTest::newRow("no ports") << QVector<SerialPortDescription>{}
                              << QByteArray(R"({"specialType":"StringList","stringList":[]})");
    QTest::newRow("two ports") << QVector<SerialPortDescription>{usbPort(), onboardPort()}
                               << QByteArray(R"({"specialType":"StringList","stringList":["ttyUSB0","ttyS0"]})");
}

// The list is that of construction time, readable by the host as Text4.
void TestGorvyLDSComponent::portListText()
{
    QFETCH(QVector<SerialPortDescription>, ports);
    QFETCH(QByteArray, text4);

    m_ports = ports;
    auto c = makeComponent();
    m_ports.append(onboardPort()); // attached later: not published

    QByteArray read;
    QVERIFY(c->comport.readMeta(read, ObjectBase::Text4));
    QCOMPARE(read, text4);
}

void TestGorvyLDSComponent::optionListsExistBeforeMain()
{
    // Qt 5.15 reports each enumeration's obsolete Unknown key last.
    const QList<QStringList> expected{
        {"Baud1200", "Baud2400", "Baud4800", "Baud9600", "Baud19200", "Baud38400", "Baud57600",
         "Baud115200", "UnknownBaud"},
        {"Data5", "Data6", "Data7", "Data8", "UnknownDataBits"},
        {"OneStop", "OneAndHalfStop", "TwoStop", "UnknownStopBits"},
        {"NoParity", "EvenParity", "OddParity", "SpaceParity", "MarkParity", "UnknownParity"},
        {"NoFlowControl", "HardwareControl", "SoftwareControl", "UnknownFlowControl"},
    };
    QCOMPARE(listsAtStart, expected);
}

void TestGorvyLDSComponent::selectors_data()
{
    QTest::addColumn<int>("option");
    QTest::addColumn<int>("index");
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("message"); // empty: none

    QTest::newRow("baud 3") << int(BaudRate) << 3 << 9600 << QString();
    QTest::newRow("baud 7") << int(BaudRate) << 7 << 115200 << QString();
    QTest::newRow("baud -1 falls back") << int(BaudRate) << -1 << 1200 << QString();
    QTest::newRow("data 0") << int(DataBits) << 0 << 5 << QString();
    QTest::newRow("data past the end falls back") << int(DataBits) << 5 << 5 << QString();
    QTest::newRow("stop 1 is one and a half")
        << int(StopBits) << 1 << 3 << QStringLiteral("Selected StopBits QSerialPort::OneAndHalfStop");
    QTest::newRow("stop 2 is two")
        << int(StopBits) << 2 << 2 << QStringLiteral("Selected StopBits QSerialPort::TwoStop");
    QTest::newRow("stop 9 falls back")
        << int(StopBits) << 9 << 1 << QStringLiteral("Selected StopBits QSerialPort::OneStop");
    QTest::newRow("parity 1")
        << int(Parity) << 1 << 2 << QStringLiteral("Selected ParityBits QSerialPort::EvenParity");
    QTest::newRow("parity -5 falls back")
        << int(Parity) << -5 << 0 << QStringLiteral("Selected ParityBits QSerialPort::NoParity");
    QTest::newRow("flow 2")
        << int(FlowControl) << 2 << 2 << QStringLiteral("Selected FlowControl QSerialPort::SoftwareControl");
    QTest::newRow("flow -1 falls back")
        << int(FlowControl) << -1 << 0 << QStringLiteral("Selected FlowControl QSerialPort::NoFlowControl");
    QTest::newRow("flow 100 falls back")
        << int(FlowControl) << 100 << 0 << QStringLiteral("Selected FlowControl QSerialPort::NoFlowControl");
}

// A position selects the key's value, not the position; only its own setting
// changes; three selectors say what they chose.
void TestGorvyLDSComponent::selectors()
{
    QFETCH(int, option);
    QFETCH(int, index);
    QFETCH(qint32, value);
    QFETCH(QString, message);

    auto c = makeComponent();
    QCOMPARE(settingsOf(*c), kDefaultSettings);
    capturedLog.clear();
    select(*c, option, index);

    QVector<qint32> expected = kDefaultSettings;
    expected[option] = value;
    QCOMPARE(settingsOf(*c), expected);
    QCOMPARE(logLines("default"), message.isEmpty() ? QStringList() : QStringList{message});
}

void TestGorvyLDSComponent::hostWriteOpensPort_data()
{
    QTest::addColumn<int>("option"); // -1: no selection
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("flowControl");

    QTest::newRow("stored defaults: 8N1, no flow control")
        << -1 << 0 << 8 << int(QSerialPort::NoParity) << 1 << int(QSerialPort::NoFlowControl);
    QTest::newRow("stored baud rate 115200 is not applied")
        << int(BaudRate) << 7 << 8 << int(QSerialPort::NoParity) << 1 << int(QSerialPort::NoFlowControl);
    QTest::newRow("two stop bits")
        << int(StopBits) << 2 << 8 << int(QSerialPort::NoParity) << 2 << int(QSerialPort::NoFlowControl);
    QTest::newRow("even parity")
        << int(Parity) << 1 << 8 << int(QSerialPort::EvenParity) << 1 << int(QSerialPort::NoFlowControl);
    QTest::newRow("seven data bits")
        << int(DataBits) << 2 << 7 << int(QSerialPort::NoParity) << 1 << int(QSerialPort::NoFlowControl);
    QTest::newRow("hardware flow control")
        << int(FlowControl) << 1 << 8 << int(QSerialPort::NoParity) << 1 << int(QSerialPort::HardwareControl);
}

// The host names a port that no listing shows (a pseudo-terminal): it is
// opened at 230400 baud both ways with the stored settings, and "It works!!"
// is logged once. The line itself shows speed, stop bits and flow control;
// a pseudo-terminal always reports 8 data bits without parity.
void TestGorvyLDSComponent::hostWriteOpensPort()
{
    QFETCH(int, option);
    QFETCH(int, index);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, flowControl);

    Pty pty;
    QVERIFY(pty.isValid());
    pty.markSlow();
    auto c = makeComponent();
    c->onCreate();
    if (option >= 0)
        select(*c, option, index);
    capturedLog.clear();

    QVERIFY(zutest::hostWrite(*c, QStringLiteral("comport"), pty.name.toUtf8()));

    QVERIFY(c->serialPort);
    QVERIFY(c->serialPort->isOpen());
    QCOMPARE(*c->comport.valuePtr, pty.name);
    QCOMPARE(c->serialPort->baudRate(QSerialPort::Input), lds::kBaudRate);
    QCOMPARE(c->serialPort->baudRate(QSerialPort::Output), lds::kBaudRate);
    QCOMPARE(int(c->serialPort->dataBits()), dataBits);
    QCOMPARE(int(c->serialPort->parity()), parity);
    QCOMPARE(int(c->serialPort->stopBits()), stopBits);
    QCOMPARE(int(c->serialPort->flowControl()), flowControl);
    const termios line = pty.settings();
    QCOMPARE(cfgetispeed(&line), speed_t(B230400));
    QCOMPARE(cfgetospeed(&line), speed_t(B230400));
    QCOMPARE(bool(line.c_cflag & CSTOPB), stopBits == 2);
    QCOMPARE(bool(line.c_cflag & CRTSCTS), flowControl == int(QSerialPort::HardwareControl));
    QCOMPARE(logLines("default"), QStringList{QStringLiteral("It works!!")});
}

void TestGorvyLDSComponent::otherNamesChangeNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("capitalised") << QStringLiteral("Comport");
    QTest::newRow("upper case") << QStringLiteral("COMPORT");
    QTest::newRow("trailing space") << QStringLiteral("comport ");
    QTest::newRow("the other object") << QStringLiteral("outInfo");
    QTest::newRow("empty") << QString();
}

void TestGorvyLDSComponent::otherNamesChangeNothing()
{
    QFETCH(QString, name);

    Pty pty;
    QVERIFY(pty.isValid());
    m_ports = {usbPort()};
    auto c = openOn(pty);
    QVERIFY(c->serialPort->isOpen());
    const QStringList info = c->comPortInfo;
    QCOMPARE(info.size(), 7);

    m_ports = {usbPort(), onboardPort()};
    pty.markSlow();
    capturedLog.clear();
    c->objectReceiveEvent(name);

    QVERIFY(c->serialPort->isOpen());
    const termios line = pty.settings();
    QCOMPARE(cfgetispeed(&line), speed_t(B9600)); // not reopened
    QCOMPARE(c->comPortInfo, info);
    QVERIFY(logLines("default").isEmpty());
}

void TestGorvyLDSComponent::comPortInfoIsRebuiltNotAppended()
{
    auto c = makeComponent();
    c->onCreate();
    zutest::hostWrite(*c, QStringLiteral("comport"), "/dev/lds-test-none-1");
    zutest::hostWrite(*c, QStringLiteral("comport"), "/dev/lds-test-none-2");

    const QStringList expected{
        "ttyUSB0", "CP2102 USB to UART Bridge Controller", "Silicon Labs", "0001", "/dev/ttyUSB0", "10c4", "ea60",
        "ttyS0", "N/A", "N/A", "N/A", "/dev/ttyS0", "N/A", "N/A",
    };
    QCOMPARE(c->comPortInfo, expected);

    m_ports.clear();
    zutest::hostWrite(*c, QStringLiteral("comport"), "/dev/lds-test-none-3");
    QCOMPARE(c->comPortInfo, QStringList());
}

// A name that is no port: nothing is reported, the port stays closed, and the
// next write tries again.
void TestGorvyLDSComponent::unopenablePortStaysQuiet()
{
    auto c = makeComponent();
    c->onCreate();
    capturedLog.clear();
    zutest::hostWrite(*c, QStringLiteral("comport"), "/dev/lds-test-no-such-port");
    QVERIFY(c->serialPort);
    QVERIFY(!c->serialPort->isOpen());
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    QVERIFY(logLines("default").isEmpty());
    QVERIFY(logLines("gorvy.lds").isEmpty());

    Pty pty;
    QVERIFY(pty.isValid());
    zutest::hostWrite(*c, QStringLiteral("comport"), pty.name.toUtf8());
    QVERIFY(c->serialPort->isOpen());
    QCOMPARE(logLines("default"), QStringList{QStringLiteral("It works!!")});
}

void TestGorvyLDSComponent::portFailingWhileOpenClosesOnce_data()
{
    QTest::addColumn<bool>("hangUp"); // else the port reports ResourceError
    QTest::newRow("line hangs up (reads end of file)") << true;
    QTest::newRow("device removed (resource error)") << false;
}

// The port is closed once, one line says so, and nothing repeats while the
// refresh goes on; a new write of "comport" opens a port again.
void TestGorvyLDSComponent::portFailingWhileOpenClosesOnce()
{
    QFETCH(bool, hangUp);

    auto pty = std::make_unique<Pty>();
    QVERIFY(pty->isValid());
    auto c = openOn(*pty);
    QVERIFY(c->serialPort->isOpen());
    QVERIFY(pty->write(revolution(knownRanges()).left(100)));
    QTRY_VERIFY(c->decoder().packetsAccepted() + quint64(c->decoder().bytesPending()) > 0);
    capturedLog.clear();

    if (hangUp)
        pty->closeMaster();
    else
        emit c->serialPort->errorOccurred(QSerialPort::ResourceError);

    QTRY_VERIFY(!c->serialPort->isOpen());
    QVERIFY(!c->portFailure().isEmpty());
    QVERIFY(c->peerWentAway()); // either way the port went away
    for (int i = 0; i < 200; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(logLines("gorvy.lds").size(), 1);
    QVERIFY(logLines("gorvy.lds").first().contains(pty->name.mid(5))); // "pts/N"
    QVERIFY(logLines("default").isEmpty());

    // A reopen that fails (the terminal is gone; here a name that never
    // opens, as a freed terminal's number may be taken again) keeps what
    // closed the port.
    QTemporaryDir folder;
    zutest::hostWrite(*c, QStringLiteral("comport"),
                      folder.filePath(QStringLiteral("gone")).toUtf8());
    QVERIFY(!c->serialPort->isOpen());
    QVERIFY(c->peerWentAway());

    Pty next;
    QVERIFY(next.isValid());
    zutest::hostWrite(*c, QStringLiteral("comport"), next.name.toUtf8());
    QVERIFY(c->serialPort->isOpen());
    QVERIFY(c->portFailure().isEmpty());
    QVERIFY(!c->peerWentAway());
    QCOMPARE(logLines("default"), QStringList{QStringLiteral("It works!!")});
}

// The port's name is the host's text: reached through a link whose name
// holds control characters, the failure's log line shows them escaped.
void TestGorvyLDSComponent::failedPortNameIsEscaped()
{
    Pty pty;
    QVERIFY(pty.isValid());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("tty\x1b]0;owned\x07\nforged"));
    QVERIFY(QFile::link(pty.name, link));
    std::unique_ptr<GorvyLDSComponent> c = makeComponent();
    c->onCreate();
    zutest::hostWrite(*c, QStringLiteral("comport"), link.toUtf8());
    QVERIFY(c->serialPort->isOpen());
    capturedLog.clear();

    pty.closeMaster();
    QTRY_VERIFY(!c->serialPort->isOpen());
    const QStringList lines = logLines("gorvy.lds");
    QCOMPARE(lines.size(), 1);
    for (const QChar ch : lines.first())
        QVERIFY2(ch.unicode() >= 0x20 && ch.unicode() != 0x7f, qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QStringLiteral("\\x1b]0;owned")), qPrintable(lines.first()));
}

void TestGorvyLDSComponent::writesWithoutPortTouchNoPort_data()
{
    QTest::addColumn<bool>("created"); // onCreate, then onDestroy; else neither
    QTest::newRow("before onCreate") << false;
    QTest::newRow("after onDestroy, port never opened") << true;
}

// Without a port a write of "comport" stores the name and rebuilds the port
// texts, but opens nothing; a refresh does nothing.
void TestGorvyLDSComponent::writesWithoutPortTouchNoPort()
{
    QFETCH(bool, created);

    Pty pty;
    QVERIFY(pty.isValid());
    pty.markSlow();
    auto c = makeComponent();
    if (created) {
        c->onCreate(); // "COM19" does not open here
        QVERIFY(c->serialPort && !c->serialPort->isOpen());
        c->onDestroy();
    }
    QVERIFY(!c->serialPort);
    const int points = c->series->count();
    capturedLog.clear();

    zutest::hostWrite(*c, QStringLiteral("comport"), pty.name.toUtf8());
    refresh(*c);

    QVERIFY(!c->serialPort);
    QCOMPARE(*c->comport.valuePtr, pty.name);
    QCOMPARE(c->comPortInfo.size(), 14);
    const termios line = pty.settings();
    QCOMPARE(cfgetispeed(&line), speed_t(B9600));
    QCOMPARE(c->series->count(), points);
    QVERIFY(logLines("default").isEmpty());
}

// Each refresh takes what has arrived, but no more than one revolution's
// 2520 bytes; three refreshes drain two revolutions and a bit.
void TestGorvyLDSComponent::pollTakesAtMostOneRevolution()
{
    Pty pty;
    QVERIFY(pty.isValid());
    auto c = openOn(pty);
    QVERIFY(c->serialPort->isOpen());
    c->refreshTimer.stop();

    const QByteArray rev = revolution(knownRanges());
    const QByteArray stream = rev + rev + rev.left(100);
    QVERIFY(pty.write(stream));
    QTRY_COMPARE(c->serialPort->bytesAvailable(), qint64(stream.size()));

    refresh(*c);
    QCOMPARE(c->serialPort->bytesAvailable(), qint64(stream.size() - 2520));
    refresh(*c);
    QCOMPARE(c->serialPort->bytesAvailable(), qint64(100));
    refresh(*c);
    QCOMPARE(c->serialPort->bytesAvailable(), qint64(0));
    // Two revolutions, then packets 0 and 1 of the third; packet 2 has begun.
    QCOMPARE(c->decoder().packetsAccepted(), quint64(2 * 60 + 2));
}

// A peer far faster than the line: the port keeps at most
// kPortReadBufferBytes, through every reopen; the rest waits in the kernel
// (which then takes no more from the peer) and arrives, every byte in
// order, as refreshes take what the port keeps.
void TestGorvyLDSComponent::fastPeerWaitsInTheKernel()
{
    Pty pty;
    QVERIFY(pty.isValid());
    auto c = makeComponent();
    c->onCreate();
    QCOMPARE(c->serialPort->readBufferSize(), qint64(lds::kPortReadBufferBytes));
    zutest::hostWrite(*c, QStringLiteral("comport"), pty.name.toUtf8());
    QVERIFY(c->serialPort->isOpen());
    QCOMPARE(c->serialPort->readBufferSize(), qint64(lds::kPortReadBufferBytes));
    c->refreshTimer.stop();

    // Revolutions back to back, so that every byte taken shows up as part
    // of an accepted packet: far more than the port and a pseudo-terminal
    // (up to about 64 KiB) keep together.
    constexpr int kRevolutions = 16 * lds::kPortReadBufferBytes / lds::kRevolutionBytes;
    const QByteArray stream =
        revolution(knownRanges()).repeated(kRevolutions) + QByteArray(1, char(lds::kSyncByte));
    int written = 0;
    qint64 mostKept = 0;
    // Returns how much the kernel took.
    auto writeWhatTheKernelTakes = [&] {
        const int taken = pty.writeSome(stream.mid(written));
        written += taken;
        mostKept = qMax(mostKept, c->serialPort->bytesAvailable());
        return taken;
    };

    // Written as fast as the kernel takes it: the port fills up to its bound
    // and no further, and then the kernel refuses more.
    QTRY_VERIFY(
        (writeWhatTheKernelTakes(), c->serialPort->bytesAvailable() >= lds::kPortReadBufferBytes));
    QTRY_COMPARE(writeWhatTheKernelTakes(), 0);
    QVERIFY(written < stream.size());
    QTest::qWait(50); // what the kernel holds is not taken meanwhile
    writeWhatTheKernelTakes();
    QCOMPARE(mostKept, qint64(lds::kPortReadBufferBytes));

    // Each refresh takes a revolution; what waited follows, nothing is lost.
    const quint64 packets = quint64(kRevolutions) * lds::kPacketsPerRevolution;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (c->serialPort->bytesAvailable() > 0)
                refresh(*c);
            writeWhatTheKernelTakes();
            return c->decoder().packetsAccepted() == packets;
        },
        5000));
    QCOMPARE(written, stream.size());
    QCOMPARE(mostKept, qint64(lds::kPortReadBufferBytes));
    QCOMPARE(c->decoder().bytesSkipped(), quint64(0));
}

// After one known revolution the window shows 360 red points at the angles 0
// to 359 and the known radii, over the shaded angular bands.
void TestGorvyLDSComponent::displayShowsKnownRevolution()
{
    Pty pty;
    QVERIFY(pty.isValid());
    auto c = openOn(pty);
    QVERIFY(c->serialPort->isOpen());
    c->chartView->resize(640, 640);
    QVERIFY(c->chartView->isVisible());

    const QVector<quint16> ranges = knownRanges();
    QVERIFY(pty.write(revolution(ranges) + char(0xFA)));
    QTRY_COMPARE(c->decoder().packetsAccepted(), quint64(60));
    QTRY_COMPARE(c->series->pointsVector(), pointsOf(ranges));

    QVERIFY(!c->chart->legend()->isVisible());
    QCOMPARE(c->series->markerSize(), 2.0);
    QCOMPARE(c->series->pen().color(), QColor(255, 0, 0));
    const auto angular = qobject_cast<QValueAxis *>(c->chart->axes(QPolarChart::PolarOrientationAngular).value(0));
    const auto radial = qobject_cast<QValueAxis *>(c->chart->axes(QPolarChart::PolarOrientationRadial).value(0));
    QVERIFY(angular && radial);
    QCOMPARE(angular->min(), 0.0);
    QCOMPARE(angular->max(), 360.0);
    QCOMPARE(angular->tickCount(), 9);
    QCOMPARE(angular->labelFormat(), QStringLiteral("%.1f"));
    QVERIFY(angular->shadesVisible());
    QCOMPARE(angular->shadesBrush().color(), QColor(249, 249, 255));
    QCOMPARE(radial->min(), 0.0);
    QCOMPARE(radial->max(), 4000.0);
    QCOMPARE(radial->tickCount(), 9);
    QCOMPARE(radial->labelFormat(), QStringLiteral("%d"));
    QCOMPARE(c->series->attachedAxes().size(), 2);

    const QImage image = c->chartView->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int shade = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == qRgb(249, 249, 255))
                ++shade;
    QVERIFY2(shade > 1000, qPrintable(QString::number(shade)));

    // Where each reading should be drawn, a red pixel is (within a pixel).
    const qreal ratio = image.width() / qreal(c->chartView->width());
    int found = 0;
    for (int degree = 0; degree < 360; ++degree) {
        const QPointF scene = c->chart->mapToPosition(QPointF(degree, ranges[degree]), c->series);
        const QPoint at = (c->chartView->mapFromScene(scene) * ratio);
        bool red = false;
        for (int dy = -1; dy <= 1 && !red; ++dy)
            for (int dx = -1; dx <= 1 && !red; ++dx)
                red = image.valid(at.x() + dx, at.y() + dy) && isReddish(image.pixel(at.x() + dx, at.y() + dy));
        found += red ? 1 : 0;
    }
    QVERIFY2(found >= 350, qPrintable(QStringLiteral("%1 of 360 points drawn red").arg(found)));
}

// Refreshes with nothing new leave the series alone; a changed packet
// replaces the points in one go, never point by point.
void TestGorvyLDSComponent::unchangedTableIsNotReplaced()
{
    Pty pty;
    QVERIFY(pty.isValid());
    auto c = openOn(pty);
    QVector<quint16> ranges = knownRanges();
    QVERIFY(pty.write(revolution(ranges) + char(0xFA)));
    QTRY_COMPARE(c->series->pointsVector(), pointsOf(ranges));
    QTRY_COMPARE(c->serialPort->bytesAvailable(), qint64(0));

    QSignalSpy replaced(c->series, &QXYSeries::pointsReplaced);
    QSignalSpy added(c->series, &QXYSeries::pointAdded);
    QSignalSpy removed(c->series, &QXYSeries::pointsRemoved);
    for (int i = 0; i < 20; ++i)
        refresh(*c);
    QCOMPARE(replaced.count(), 0);

    for (int k = 0; k < 6; ++k)
        ranges[6 * 7 + k] = quint16(3500 + k);
    QVERIFY(pty.write(packet(7, ranges).mid(1) + char(0xFA))); // after the pending sync byte
    QTRY_COMPARE(c->series->pointsVector(), pointsOf(ranges));
    QVERIFY(replaced.count() >= 1);
    QCOMPARE(added.count(), 0);
    QCOMPARE(removed.count(), 0);
}

void TestGorvyLDSComponent::destructionReleasesDisplay_data()
{
    QTest::addColumn<bool>("created");
    QTest::newRow("never created") << false;
    QTest::newRow("created and shown") << true;
}

void TestGorvyLDSComponent::destructionReleasesDisplay()
{
    QFETCH(bool, created);

    auto c = makeComponent();
    if (created)
        c->onCreate();
    QCOMPARE(c->chartView->isVisible(), created);
    QPointer<QChartView> view = c->chartView;
    QPointer<QPolarChart> chart = c->chart;
    QPointer<QScatterSeries> series = c->series;
    QPointer<QSerialPort> port = c->serialPort;

    c.reset();
    QVERIFY(view.isNull());
    QVERIFY(chart.isNull());
    QVERIFY(series.isNull());
    QVERIFY(port.isNull());
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

int main(int argc, char **argv)
{
    // From the first line of main, before any application object.
    listsAtStart = GorvyLDSComponent::serialOptionLists();
    QApplication app(argc, argv);
    TestGorvyLDSComponent test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gorvyldscomponent.moc"
