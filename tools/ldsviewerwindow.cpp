/*
 * Shows the component's chart above a status row and keeps that row current from two timers. One
 * timer samples the decoder's counters and the port's state into m_status, which turns them into
 * text; the other writes the port name into "comport" again while the port is not open. The button
 * takes the same path through reopenPort(). The component must outlive the window, which only
 * borrows its chart view.
 */
#include "ldsviewerwindow.h"

#include "gorvyldscomponent.h"
#include "hostwrite.h"
#include "ldsconstants.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSerialPort>
#include <QVBoxLayout>
#include <QtCharts/QChartView>

LdsViewerWindow::LdsViewerWindow(GorvyLDSComponent &component, const QString &portName,
                                 QWidget *parent)
    : QWidget(parent), m_component(component), m_portName(portName), m_status(portName),
      m_statusLine(new QLabel), m_reopen(new QPushButton(tr("Reopen port")))
{
    m_status.setReopenIntervalMs(kReopenIntervalMs);
    m_statusLine->setObjectName(QStringLiteral("status"));
    m_statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusLine->setWordWrap(true); // never wider than the chart
    m_reopen->setObjectName(QStringLiteral("reopen"));
    m_reopen->setToolTip(tr("Write the port name into \"comport\" again, which reopens the port"));

    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(m_statusLine, 1);
    statusRow->addWidget(m_reopen);
    auto *layout = new QVBoxLayout(this);
    // The layout makes the view a child of this window, which would delete it along with the other
    // children; the destructor therefore takes it out again.
    layout->addWidget(m_component.chartView, 1);
    layout->addLayout(statusRow);

    connect(m_reopen, &QPushButton::clicked, this, &LdsViewerWindow::reopenPort);
    connect(&m_statusTimer, &QTimer::timeout, this, &LdsViewerWindow::updateStatus);
    connect(&m_reopenTimer, &QTimer::timeout, this, &LdsViewerWindow::reopenIfNotOpen);
    // Started before the first updateStatus(), which stamps its sample with this clock.
    m_clock.start();
    m_statusTimer.start(kStatusIntervalMs);
    m_reopenTimer.start(kReopenIntervalMs);
    updateStatus();
}

LdsViewerWindow::~LdsViewerWindow()
{
    // The view belongs to the component, which deletes it.
    m_component.chartView->setParent(nullptr);
}

QString LdsViewerWindow::statusText() const
{
    return m_statusLine->text();
}

LdsViewerStatus::PortState LdsViewerWindow::portState() const
{
    // An open port wins over any failure text; only without one does that text separate Failed
    // from Closed.
    if (m_component.serialPort && m_component.serialPort->isOpen())
        return LdsViewerStatus::Open;
    return m_component.portFailure().isEmpty() ? LdsViewerStatus::Closed : LdsViewerStatus::Failed;
}

void LdsViewerWindow::reopenPort()
{
    zutest::hostWrite(m_component, QStringLiteral("comport"), m_portName.toUtf8());
    updateStatus();
}

void LdsViewerWindow::updateStatus()
{
    const LdsStreamDecoder &decoder = m_component.decoder();
    LdsViewerStatus::Sample sample;
    sample.atMs = m_clock.elapsed();
    sample.state = portState();
    sample.failure = m_component.portFailure();
    // Counts a partly received packet through its pending bytes, so the sum grows before the
    // packet is complete.
    sample.bytesDecoded = decoder.packetsAccepted() * quint64(lds::kPacketBytes) +
                          decoder.bytesSkipped() + quint64(decoder.bytesPending());
    sample.packetsAccepted = decoder.packetsAccepted();
    sample.packetsRejected = decoder.packetsRejected();
    sample.speed = decoder.rotationSpeed();
    m_status.add(sample);
    m_statusLine->setText(m_status.text());
}

void LdsViewerWindow::reopenIfNotOpen()
{
    if (portState() != LdsViewerStatus::Open)
        reopenPort();
}
