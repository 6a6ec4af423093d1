/*
 * Shows the component's chart above a status line, driven by two timers. One runs updateStatus,
 * which passes a sample through ViewerStatus to the label and lets markScan grey or restore the
 * points. The other runs reopenPort while the port is not open. The window keeps no port state of
 * its own but asks the component each time.
 */
#include "ldsviewer/ldsviewerwindow.h"

#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "zutools/requestdispatcher.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSerialPort>
#include <QVBoxLayout>
#include <QtCharts/QChartView>
#include <QtCharts/QScatterSeries>

namespace lds {

ViewerWindow::ViewerWindow(GorvyLDSComponent &component, const QString &portName, QWidget *parent)
    : QWidget(parent), m_component(component), m_portName(portName), m_status(portName),
      m_statusLine(new QLabel), m_reopen(new QPushButton(tr("Reopen port")))
{
    // Set before the first updateStatus below, as the line names this interval when the port is
    // not open.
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
    // The layout makes this window the view's Qt parent, which the destructor has to undo.
    layout->addWidget(m_component.chartView, 1);
    layout->addLayout(statusRow);

    connect(m_reopen, &QPushButton::clicked, this, &ViewerWindow::reopenPort);
    connect(&m_statusTimer, &QTimer::timeout, this, &ViewerWindow::updateStatus);
    connect(&m_reopenTimer, &QTimer::timeout, this, &ViewerWindow::reopenIfNotOpen);
    // Must run before the first updateStatus, which takes the sample's time from it.
    m_clock.start();
    m_statusTimer.start(kStatusIntervalMs);
    m_reopenTimer.start(kReopenIntervalMs);
    // Fills the line at once instead of after the first timer tick, and begins the first rate
    // window here.
    updateStatus();
}

// Runs before QWidget's own destructor deletes the children, so the view is no longer among them
// by then.
ViewerWindow::~ViewerWindow()
{
    // The view belongs to the component, which deletes it.
    m_component.chartView->setParent(nullptr);
}

QString ViewerWindow::statusText() const
{
    return m_statusLine->text();
}

ViewerStatus::PortState ViewerWindow::portState() const
{
    // The order decides: an open port counts as open whatever failure is recorded, and a vanished
    // peer goes before a failure text.
    if (m_component.serialPort && m_component.serialPort->isOpen())
        return ViewerStatus::Open;
    if (m_component.peerWentAway())
        return ViewerStatus::PeerGone;
    return m_component.portFailure().isEmpty() ? ViewerStatus::Closed : ViewerStatus::Failed;
}

QString ViewerWindow::portStateText() const
{
    return ViewerStatus::portStateText(portState(), m_component.portFailure());
}

void ViewerWindow::reopenPort()
{
    // As a host writes it: the component reopens the port on the name.
    if (ObjectBase *comport = m_component.findObject(QStringLiteral("comport")))
        zu::RequestDispatcher::writeObject(m_component, *comport, m_portName.toUtf8());
    // Shows the outcome without waiting for the next tick; it also runs when no "comport" object
    // was found.
    updateStatus();
}

void ViewerWindow::updateStatus()
{
    const StreamDecoder &decoder = m_component.decoder();
    ViewerStatus::Sample sample;
    sample.atMs = m_clock.elapsed();
    sample.state = portState();
    sample.failure = m_component.portFailure();
    sample.bytesDecoded = decoder.bytesFed();
    sample.packetsAccepted = decoder.packetsAccepted();
    sample.packetsRejected = decoder.packetsRejected();
    sample.speed = decoder.rotationSpeed();
    m_status.add(sample);
    m_statusLine->setText(m_status.text());
    // Gets the state the sample was given, so that the colour and the text agree.
    markScan(sample.state);
}

void ViewerWindow::markScan(ViewerStatus::PortState state)
{
    QtCharts::QScatterSeries *series = m_component.series;
    const quint64 packets = m_component.decoder().packetsAccepted();
    if (state != ViewerStatus::Open) {
        // Already grey: going on would save the stale colour as the live look, and the points
        // could not get their own back.
        if (m_scanStale)
            return;
        m_scanStale = true;
        m_packetsWhenStale = packets;
        m_livePen = series->pen();
        m_liveBrush = series->brush();
        // Starts from a copy of the live pen, so width and style stay and only the colour changes.
        QPen pen = m_livePen;
        pen.setColor(kStalePointColour);
        series->setPen(pen);
        series->setBrush(QBrush(kStalePointColour));
    } else if (m_scanStale && packets > m_packetsWhenStale) {
        // An open port alone is not enough, as the points may still be old. With 500 packets noted
        // at greying, a count of 500 stays grey and 501 restores the look.
        m_scanStale = false;
        series->setPen(m_livePen);
        series->setBrush(m_liveBrush);
    }
}

void ViewerWindow::reopenIfNotOpen()
{
    // The timer keeps running while the port is open, so a port lost later is tried again without
    // starting anything anew.
    if (portState() != ViewerStatus::Open)
        reopenPort();
}

} // namespace lds
