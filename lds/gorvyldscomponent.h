#pragma once

#include "ldsstreamdecoder.h"
#include "objects/zuobject.h"
#include "serialportdescription.h"
#include "zutools/componentbase.h"

#include <QByteArray>
#include <QList>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QtCharts/QChartGlobal>
#include <array>
#include <functional>

QT_CHARTS_BEGIN_NAMESPACE
class QChartView;
class QPolarChart;
class QScatterSeries;
QT_CHARTS_END_NAMESPACE

// The 360-degree laser distance sensor on a serial port. The host names the
// port by writing "comport" (whose Text4 lists the machine's port names as
// JSON); each write reopens the port at 230400 baud with the stored line
// settings. The sensor's revolution stream is decoded into a range table and
// shown on a polar chart in a top-level window of its own.
//
// Ownership: created without a parent (the module or tool that creates it owns
// it). The component owns its serial port (created by onCreate, released by
// onDestroy) and its display: destroying the component closes the window and
// releases the view, which owns the chart, which owns the series and the axes.
class GorvyLDSComponent : public ComponentBase
{
    Q_OBJECT

public:
    // Lists the machine's serial ports; the default asks QSerialPortInfo.
    using PortLister = std::function<QVector<lds::SerialPortDescription>()>;

    // Needs the GUI application object: it creates the (hidden) chart view.
    explicit GorvyLDSComponent(QObject *parent);
    GorvyLDSComponent(QObject *parent, PortLister listPorts);
    ~GorvyLDSComponent() override;

    // Opens the port on "COM19" with QSerialPort's default line settings, then
    // sets up and shows the range display and starts the refresh. Later calls
    // only reopen a port that onDestroy released.
    void onCreate() override;
    // Closes and releases the port; from then on no refresh and no write of
    // "comport" touches a port.
    void onDestroy() override;
    // A host write of "comport" reopens the port and rebuilds comPortInfo.
    void objectReceiveEvent(QString name) override;

    // Reopens the port on the name in "comport" at 230400 baud in both
    // directions with dataBits, parity, stopBits and flowControl; logs
    // "It works!!" when it is open. Does nothing without a port.
    void setComPortOptions();
    // Rebuilds comPortInfo: seven texts per port present now.
    void getComPortInfo();
    // The port list text: the machine's port names as a JSON object.
    QString getComPortNames();

    // Each stores the enumeration value of the key at `index` of its option
    // list, or that of the enumeration's first key when there is none.
    void selectBaudRateByIndex(int index);
    void selectDataBitsByIndex(int index);
    void selectStopBitsByIndex(int index);
    void selectParityBitsByIndex(int index);
    void selectFlowControlByIndex(int index);

    // Takes what the port has received, at most one revolution's bytes, feeds
    // the decoder and returns the range table (kDegrees entries, millimetres),
    // one table for the whole program.
    quint16 *poll();

    // The five option lists: rates, databits, stopbits, paritybits and
    // flowcontrol, built before main.
    static QList<QStringList> serialOptionLists();

    const lds::StreamDecoder &decoder() const { return m_decoder; }
    // Why the port is not open: the error of the last reopen that failed, or
    // of the failure that closed the port; empty after a reopen succeeded.
    QString portFailure() const { return m_portFailure; }
    // The open port was closed because its other end went away: the line
    // hung up (ReadError) or the device was removed (ResourceError), as when
    // a simulator's pseudo-terminal closes (either comes) or a sensor is
    // unplugged. Stays true while later reopens fail, whatever their error,
    // for the port is gone rather than broken; false again once a reopen
    // succeeds.
    bool peerWentAway() const { return m_peerWentAway; }

    zuObject<QByteArray> outInfo{QByteArray()};
    QStringList comPortInfo;
    zuObject<QString> comport{QString::fromLatin1(lds::kDefaultPortName)};
    QSerialPort *serialPort = nullptr;
    QTimer refreshTimer;
    QtCharts::QPolarChart *chart;
    QtCharts::QScatterSeries *series;
    QtCharts::QChartView *chartView;
    double angularMin = lds::kAngularMin;
    double angularMax = lds::kAngularMax;
    double radialMin = lds::kRadialMin;
    double radialMax = lds::kRadialMax;
    qint32 baudRate = QSerialPort::Baud9600;
    qint32 dataBits = QSerialPort::Data8;
    qint32 stopBits = QSerialPort::OneStop;
    qint32 parity = QSerialPort::NoParity;
    qint32 flowControl = QSerialPort::NoFlowControl;

private slots:
    // Refreshes the plotted points from the range table; runs on every
    // timeout of refreshTimer.
    void loadData();

private:
    void openDefaultPort();
    void setUpDisplay();
    void handlePortError(QSerialPort::SerialPortError error);

    PortLister m_listPorts;
    lds::StreamDecoder m_decoder;
    std::array<quint16, lds::kDegrees> m_plotted{}; // the table the series shows
    bool m_hasPlotted = false;
    bool m_displayReady = false;
    bool m_closingFailedPort = false;
    QString m_portFailure;
    bool m_peerWentAway = false;
};
