#include "gorvyldscomponent.h"

#include "ldsconstants.h"
#include "texthelper.h"
#include "zutools/valueformat.h"

#include <QBrush>
#include <QDebug>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QtCharts/QChartView>
#include <QtCharts/QPolarChart>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <utility>

using namespace QtCharts;

namespace {

// The serial option lists, built by static initialisation in this order and
// destroyed at exit in the reverse order.
const QStringList rates = TextHelper::EnumTextValues<QSerialPort::BaudRate>();
const QStringList databits = TextHelper::EnumTextValues<QSerialPort::DataBits>();
const QStringList stopbits = TextHelper::EnumTextValues<QSerialPort::StopBits>();
const QStringList paritybits = TextHelper::EnumTextValues<QSerialPort::Parity>();
const QStringList flowcontrol = TextHelper::EnumTextValues<QSerialPort::FlowControl>();

// Port failures while open have a category of their own, so that "default"
// carries only the component's established messages.
Q_LOGGING_CATEGORY(ldsPort, "gorvy.lds")

constexpr quint8 kFlagPassOn = 0x01;     // meaningful to the framework only
constexpr quint8 kFlagComportExt = 0x08; // meaningful to the framework only
const char kComport[] = "comport";
const char kOutInfo[] = "outInfo";

// The value of the key at `index` of `list`, or of E's first key when `index`
// holds no key of E.
template <typename E>
int enumValueAt(const QStringList &list, int index)
{
    const QString text = list.value(index);
    const QMetaEnum metaEnum = QMetaEnum::fromType<E>();
    bool isKey = false;
    const int value = metaEnum.keyToValue(text.toUtf8().constData(), &isKey);
    return isKey ? value : metaEnum.keyToValue(metaEnum.key(0));
}

} // namespace

GorvyLDSComponent::GorvyLDSComponent(QObject *parent)
    : GorvyLDSComponent(parent, &lds::availableSerialPorts)
{
}

GorvyLDSComponent::GorvyLDSComponent(QObject *parent, PortLister listPorts)
    : ComponentBase(parent)
    , chart(new QPolarChart())
    , series(new QScatterSeries())
    , chartView(new QChartView())
    , m_listPorts(std::move(listPorts))
{
    setName(QStringLiteral("gorvyLDSControl"));
    description = QStringLiteral("Компонент управления моторами робота");
    description.setEvent();

    comport.name = QLatin1String(kComport);
    comport.flags |= ObjectBase::Readable | ObjectBase::Writable | kFlagComportExt;
    bindObject(comport);
    comport.text4 = getComPortNames();
    comport.setExtFlag(ObjectBase::Text4);

    outInfo.name = QLatin1String(kOutInfo);
    outInfo.flags |= kFlagPassOn | ObjectBase::Readable;
    bindObject(outInfo);
}

GorvyLDSComponent::~GorvyLDSComponent()
{
    refreshTimer.stop();
    delete std::exchange(serialPort, nullptr);
    // Before onCreate the chart holds neither series nor axes and the view does
    // not hold the chart; afterwards the view owns the chart, which owns them.
    if (!series->chart())
        delete series;
    if (chartView->chart() != chart)
        delete chart;
    delete chartView;
}

QList<QStringList> GorvyLDSComponent::serialOptionLists()
{
    return {rates, databits, stopbits, paritybits, flowcontrol};
}

void GorvyLDSComponent::onCreate()
{
    if (!serialPort)
        openDefaultPort();
    if (!m_displayReady)
        setUpDisplay();
}

void GorvyLDSComponent::openDefaultPort()
{
    serialPort = new QSerialPort();
    serialPort->setReadBufferSize(lds::kPortReadBufferBytes);
    connect(serialPort, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { handlePortError(error); });
    serialPort->setPortName(QString::fromLatin1(lds::kDefaultPortName));
    serialPort->open(QIODevice::ReadWrite);
}

void GorvyLDSComponent::setUpDisplay()
{
    m_displayReady = true;
    connect(&refreshTimer, SIGNAL(timeout()), this, SLOT(loadData()));
    refreshTimer.setSingleShot(false);
    refreshTimer.start(lds::kRefreshIntervalMs);

    series->setPen(QPen(lds::kPointColour));
    series->setMarkerSize(lds::kMarkerSize);
    chart->legend()->hide();
    chart->addSeries(series);

    auto *angularAxis = new QValueAxis();
    angularAxis->setTickCount(lds::kAxisTickCount);
    angularAxis->setLabelFormat(QLatin1String(lds::kAngularLabelFormat));
    angularAxis->setShadesVisible(true);
    angularAxis->setShadesBrush(QBrush(lds::kShadeColour, Qt::SolidPattern));
    chart->addAxis(angularAxis, QPolarChart::PolarOrientationAngular);

    auto *radialAxis = new QValueAxis();
    radialAxis->setTickCount(lds::kAxisTickCount);
    radialAxis->setLabelFormat(QLatin1String(lds::kRadialLabelFormat));
    chart->addAxis(radialAxis, QPolarChart::PolarOrientationRadial);

    series->attachAxis(radialAxis);
    series->attachAxis(angularAxis);
    radialAxis->setRange(radialMin, radialMax);
    angularAxis->setRange(angularMin, angularMax);

    // The view came with a default chart of its own; setChart releases it
    // to the caller rather than deleting it.
    QChart *placeholder = chartView->chart();
    chartView->setChart(chart);
    if (placeholder != chart)
        delete placeholder;
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->show();
}

void GorvyLDSComponent::onDestroy()
{
    // Null first, so that what the port reports while closing finds no port.
    QSerialPort *port = std::exchange(serialPort, nullptr);
    if (port && port->isOpen())
        port->close();
    delete port;
}

void GorvyLDSComponent::objectReceiveEvent(QString name)
{
    if (name != QLatin1String(kComport))
        return;
    setComPortOptions();
    getComPortInfo();
}

void GorvyLDSComponent::setComPortOptions()
{
    if (!serialPort)
        return;
    if (serialPort->isOpen())
        serialPort->close();
    serialPort->setPortName(*comport.valuePtr);
    serialPort->setBaudRate(lds::kBaudRate, QSerialPort::AllDirections);
    serialPort->setDataBits(QSerialPort::DataBits(dataBits));
    serialPort->setParity(QSerialPort::Parity(parity));
    serialPort->setStopBits(QSerialPort::StopBits(stopBits));
    serialPort->setFlowControl(QSerialPort::FlowControl(flowControl));
    m_decoder.reset(); // a new stream: a packet begun on the old one is void
    serialPort->open(QIODevice::ReadWrite);
    m_portFailure = serialPort->isOpen() ? QString() : serialPort->errorString();
    if (serialPort->isOpen()) {
        m_peerWentAway = false;
        qDebug() << "It works!!";
    }
}

void GorvyLDSComponent::handlePortError(QSerialPort::SerialPortError error)
{
    // A port that fails while open (unplugged: ResourceError; a hung-up line
    // that reads end of file: ReadError) would report the same error on every
    // pass of the event loop. Close it once; the next write of "comport"
    // tries again.
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError)
        return;
    if (m_closingFailedPort || !serialPort || !serialPort->isOpen())
        return;
    m_closingFailedPort = true;
    // On a hang-up Qt reports ReadError with whatever errno was left over, so
    // say what it means rather than quote that text.
    const QString why = error == QSerialPort::ReadError
                            ? QStringLiteral("the line hung up or a read failed")
                            : serialPort->errorString();
    qCWarning(ldsPort, "serial port %s failed (%s: %s); closed until \"comport\" is written again",
              qUtf8Printable(zu::valueformat::printable(serialPort->portName())),
              QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(error),
              qUtf8Printable(why));
    serialPort->close();
    m_portFailure = why;
    m_peerWentAway = true;
    m_closingFailedPort = false;
}

void GorvyLDSComponent::getComPortInfo()
{
    comPortInfo.clear();
    const QVector<lds::SerialPortDescription> ports = m_listPorts();
    for (const lds::SerialPortDescription &port : ports)
        comPortInfo += lds::portInfoTexts(port);
}

QString GorvyLDSComponent::getComPortNames()
{
    return lds::portListJson(m_listPorts());
}

void GorvyLDSComponent::selectBaudRateByIndex(int index)
{
    baudRate = enumValueAt<QSerialPort::BaudRate>(rates, index);
}

void GorvyLDSComponent::selectDataBitsByIndex(int index)
{
    dataBits = enumValueAt<QSerialPort::DataBits>(databits, index);
}

void GorvyLDSComponent::selectStopBitsByIndex(int index)
{
    stopBits = enumValueAt<QSerialPort::StopBits>(stopbits, index);
    qDebug() << "Selected StopBits" << QSerialPort::StopBits(stopBits);
}

void GorvyLDSComponent::selectParityBitsByIndex(int index)
{
    parity = enumValueAt<QSerialPort::Parity>(paritybits, index);
    qDebug() << "Selected ParityBits" << QSerialPort::Parity(parity);
}

void GorvyLDSComponent::selectFlowControlByIndex(int index)
{
    flowControl = enumValueAt<QSerialPort::FlowControl>(flowcontrol, index);
    qDebug() << "Selected FlowControl" << QSerialPort::FlowControl(flowControl);
}

quint16 *GorvyLDSComponent::poll()
{
    static std::array<quint16, lds::kDegrees> range_data{};
    char buffer[lds::kPollBufferBytes];
    if (serialPort && serialPort->isOpen()) {
        const qint64 count = serialPort->read(buffer, lds::kPollBufferBytes);
        if (count > 0)
            m_decoder.feed(buffer, int(count), range_data.data());
    }
    return range_data.data();
}

void GorvyLDSComponent::loadData()
{
    if (!serialPort || !serialPort->isOpen())
        return;
    const quint16 *ranges = poll();
    // The series already shows an unchanged table: spare the chart a redraw.
    if (m_hasPlotted && std::equal(m_plotted.begin(), m_plotted.end(), ranges))
        return;
    std::copy(ranges, ranges + lds::kDegrees, m_plotted.begin());
    m_hasPlotted = true;

    QVector<QPointF> points;
    points.reserve(lds::kDegrees);
    for (int a = int(angularMin); a < angularMax && a < lds::kDegrees; ++a)
        points.append(QPointF(a, ranges[a]));
    series->replace(points);
    chartView->setChart(chart);
}
