#pragma once

#include "modulebaseappkmr.h"
#include "reconnectbackoff.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

class GlobalConsoleWidget;
class ObjectBase;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// Presents a module and keeps it connected to its host. The window owns the
// module it is given and deletes it when the window is destroyed.
//
// Shown for the first time, it creates the module's components (start()) and
// connects the module (tryConnect()). After a failed attempt or a lost
// connection it tries again after a delay that starts at 0.5 s and doubles up
// to 10 s, shortened by a random part of up to 20 %; a connection that held
// for 5 s, or that the host closed in order, starts the sequence again
// (ReconnectBackoff::connectionEnded, zu::kBackoff* constants). It shows the
// host and port, the connection state (connecting, connected, or the next
// attempt's countdown, the time the connection was made), the last link error
// with its time (marked as past once a connection has been made after it), a
// "Connect now" button, a tree of the components and their objects (name,
// access, type, current value) whose values follow the host's reads and
// writes and are greyed as last known while no host is connected, and the
// process's log beneath. It opens at a size that shows every column and a
// console line of zu::kConsoleHintColumns characters.
class zuWindow : public QWidget
{
    Q_OBJECT

public:
    explicit zuWindow(ModuleBaseAppKMR *module, QWidget *parent = nullptr);
    ~zuWindow() override;

    ModuleBaseAppKMR *module() const { return m_module; }

    // What the state line shows, for example "Connected to 127.0.0.1:8080".
    QString stateText() const;
    QString errorText() const;
    // Whether the error line shows an error from before the present connection.
    bool errorIsPast() const;
    // Whether the values are greyed as last known (no host connected).
    bool valuesAreStale() const;
    // Whether a reconnection attempt is scheduled, and the delay it was given.
    bool retryScheduled() const { return m_retryTimer.isActive(); }
    int retryDelayMs() const { return m_retryDelayMs; }

    QTreeWidget *objectTree() const { return m_tree; }
    GlobalConsoleWidget *console() const { return m_console; }

    // An object's current value as the tree shows it, in the words of
    // zu::valueformat (as the host tool prints it): a float or an integer as
    // a number, a text quoted, a byte array as upper-case hexadecimal pairs.
    static QString valueText(const ObjectBase &object);

    // Wide enough for every column of the tree (the value column with room
    // for zu::kValueColumnMinChars characters) and the console's line.
    QSize sizeHint() const override;

public slots:
    // Attempts the connection at once, cancelling a scheduled attempt.
    void connectNow();
    // Rebuilds the component tree from the module's registry.
    void refreshObjects();
    // Brings every value column up to date.
    void refreshValues();

protected:
    void showEvent(QShowEvent *event) override;

private:
    using ObjectKey = QPair<quint32, QString>;

    void onStateChanged(ModuleBaseAppKMR::ConnectionState state);
    void onAttemptFailed();
    void onConnectionLost();
    void onObjectsAccessed();
    void refreshDirtyValues();
    void scheduleRetry();
    void updateStatus();
    void updateError();
    void setValuesStale(bool stale);
    // The value column of `item` greyed as last known, with a note, or shown plainly.
    void showValueStale(QTreeWidgetItem *item, bool stale) const;
    int treeWidthNeeded() const;
    QSize initialSize() const;

    QPointer<ModuleBaseAppKMR> m_module;
    QLabel *m_address;
    QLabel *m_state;
    QLabel *m_error;
    QPushButton *m_connectNow;
    QTreeWidget *m_tree;
    GlobalConsoleWidget *m_console;
    QHash<ObjectKey, QTreeWidgetItem *> m_items;
    QSet<quint32> m_dirtyComponents;
    zu::ReconnectBackoff m_backoff;
    QTimer m_retryTimer;
    QTimer m_countdownTimer;
    QTimer m_refreshTimer;
    QElapsedTimer m_connectedFor;
    QDateTime m_connectedAt; // when the latest connection was made
    QDateTime m_errorAt;     // when the module's last error happened
    int m_retryDelayMs = 0;
    bool m_started = false;
    bool m_errorPast = false;
    bool m_valuesStale = false;
};
