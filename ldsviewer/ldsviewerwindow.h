#pragma once

#include "ldsviewer/ldsviewerstatus.h"

#include <QElapsedTimer>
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
// back by itself; the button does the same at once.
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
    // Whole seconds over which the status line has measured the packet rate.
    int rateWindows() const { return m_status.rateWindows(); }

public slots:
    // Writes the port name into "comport", which reopens the port.
    void reopenPort();
    // Takes a sample of the port and the decoder and redraws the status line.
    void updateStatus();

private:
    void reopenIfNotOpen();

    GorvyLDSComponent &m_component;
    QString m_portName;
    ViewerStatus m_status;
    QLabel *m_statusLine;
    QPushButton *m_reopen;
    QTimer m_statusTimer;
    QTimer m_reopenTimer;
    QElapsedTimer m_clock;
};

} // namespace lds
