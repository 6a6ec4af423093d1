#pragma once

#include "ldsviewer/ldsviewerstatus.h"

#include <QBrush>
#include <QElapsedTimer>
#include <QPen>
#include <QString>
#include <QTimer>
#include <QWidget>

class GorvyLDSComponent;
class QLabel;
class QPushButton;

namespace lds {

// The sensor viewer's window: the component's range display with a status
// line beneath (port and state, rotation speed, packet rate, rejected
// packets, silence, units) and a "Reopen port" button. While the port is not
// open the window writes its port name into "comport" every
// kReopenIntervalMs, as a host would, so that a sensor plugged back in comes
// back by itself; the button does the same at once. While the port is not
// open, the scan last drawn is greyed (kStalePointColour) as no longer
// current, until new packets arrive.
//
// Takes the component's chart view into its layout; the component (owned by
// the caller, onCreate already run) must outlive the window, and the window
// gives the view back (without a parent) when it is destroyed.
class ViewerWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kReopenIntervalMs = 2000;
    static constexpr int kStatusIntervalMs = 1000;

    ViewerWindow(GorvyLDSComponent &component, const QString &portName, QWidget *parent = nullptr);
    ~ViewerWindow() override;

    QString statusText() const;
    QPushButton *reopenButton() const { return m_reopen; }
    ViewerStatus::PortState portState() const;
    // The state as the status line words it, for the viewer's --stats too.
    QString portStateText() const;
    // False while the scan drawn is greyed as stale.
    bool scanIsCurrent() const { return !m_scanStale; }
    // Whole seconds over which the status line has measured the packet rate.
    int rateWindows() const { return m_status.rateWindows(); }

public slots:
    // Writes the port name into "comport", which reopens the port.
    void reopenPort();
    // Takes a sample of the port and the decoder and redraws the status line.
    void updateStatus();

private:
    void reopenIfNotOpen();
    // Greys the scan when the port is not open; gives it back its own look
    // once packets arrive after that.
    void markScan(ViewerStatus::PortState state);

    GorvyLDSComponent &m_component;
    QString m_portName;
    ViewerStatus m_status;
    QLabel *m_statusLine;
    QPushButton *m_reopen;
    QTimer m_statusTimer;
    QTimer m_reopenTimer;
    QElapsedTimer m_clock;
    bool m_scanStale = false;
    quint64 m_packetsWhenStale = 0; // packets accepted when the scan was greyed
    QPen m_livePen;                 // the series' look before it was greyed
    QBrush m_liveBrush;
};

} // namespace lds
