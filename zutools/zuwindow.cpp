/*
 * Shows one module in a window: its connection state, last error, a tree of components and objects
 * with their values, and the console. The module's signals drive it: state changes, failures and
 * losses end in updateStatus(), which derives labels, button, stale marking and countdown from the
 * module and the retry timer. A failure or loss also plans the next attempt through the backoff.
 * Host accesses start a short timer, after which only the components reached are redrawn. The
 * module is started at the first show and deleted with the window.
 */
#include "zuwindow.h"

#include "frameworkconstants.h"
#include "globalconsolewidget.h"
#include "valueformat.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

// The order must match the header labels set in the constructor; ColumnCount has to stay last.
enum Column { NameColumn, AccessColumn, TypeColumn, ValueColumn, ColumnCount };

// A moment as the connection block shows it: the time of day, with the date
// when it is not today.
QString momentText(const QDateTime &moment)
{
    const QString time = moment.toString(QStringLiteral("HH:mm:ss"));
    if (moment.date() == QDate::currentDate())
        return time;
    return moment.toString(QStringLiteral("yyyy-MM-dd ")) + time;
}

} // namespace

// The window takes over `module` and deletes it in its destructor. A null module is allowed and
// gives a window that says so, with an empty tree and the button disabled. The widgets are created
// without a parent; the layout and splitter give them one.
zuWindow::zuWindow(ModuleBaseAppKMR *module, QWidget *parent)
    : QWidget(parent), m_module(module), m_address(new QLabel), m_state(new QLabel),
      m_error(new QLabel), m_connectNow(new QPushButton(tr("Connect now"))),
      m_tree(new QTreeWidget), m_console(new GlobalConsoleWidget)
{
    setWindowTitle(module ? module->moduleName() : tr("no module"));
    m_address->setText(module ? tr("Module %1, host %2, port %3")
                                    .arg(module->moduleName(), module->host(), module->port())
                              : tr("No module"));
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_connectNow->setObjectName(QStringLiteral("connectNow"));
    m_tree->setColumnCount(ColumnCount);
    m_tree->setHeaderLabels({tr("Name"), tr("Access"), tr("Type"), tr("Value")});
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_tree->header()->setStretchLastSection(true);

    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(m_state, 1);
    statusRow->addWidget(m_connectNow);

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_tree);
    splitter->addWidget(m_console);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_address);
    layout->addLayout(statusRow);
    layout->addWidget(m_error);
    layout->addWidget(splitter, 1);

    // Single shot, because the outcome of each attempt decides whether and when the next one
    // follows.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &zuWindow::connectNow);
    m_countdownTimer.setInterval(zu::kCountdownTickMs);
    connect(&m_countdownTimer, &QTimer::timeout, this, &zuWindow::updateStatus);
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(zu::kTreeRefreshDelayMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &zuWindow::refreshDirtyValues);
    connect(m_connectNow, &QPushButton::clicked, this, &zuWindow::connectNow);

    if (m_module) {
        connect(m_module, &ModuleBaseAppKMR::connectionStateChanged, this,
                &zuWindow::onStateChanged);
        connect(m_module, &ModuleBaseAppKMR::connectionFailed, this, &zuWindow::onAttemptFailed);
        connect(m_module, &ModuleBaseAppKMR::connectionLost, this, &zuWindow::onConnectionLost);
        connect(m_module, &ModuleBaseAppKMR::objectsAccessed, this, &zuWindow::onObjectsAccessed);
    }
    // The rows must exist before initialSize() runs, since the width it asks for is measured from
    // the column contents.
    refreshObjects();
    updateStatus();
    resize(initialSize());
}

// Disconnects first, so that nothing the module emits while it is being destroyed reaches a slot
// here, which could plan a retry or query the module halfway through its destruction.
zuWindow::~zuWindow()
{
    if (m_module) {
        disconnect(m_module, nullptr, this, nullptr);
        delete m_module.data();
    }
}

QString zuWindow::stateText() const
{
    return m_state->text();
}

QString zuWindow::errorText() const
{
    return m_error->text();
}

bool zuWindow::errorIsPast() const
{
    return m_errorPast;
}

bool zuWindow::valuesAreStale() const
{
    return m_valuesStale;
}

QSize zuWindow::sizeHint() const
{
    // The layout's hint holds the console's line of zu::kConsoleHintColumns
    // characters; the tree's own hint is a fixed guess, so add what its
    // columns need.
    QSize hint = QWidget::sizeHint();
    const QMargins margins = layout()->contentsMargins();
    hint.setWidth(qMax(hint.width(), treeWidthNeeded() + margins.left() + margins.right()));
    return hint;
}

// Adds up what each column needs for its header or its contents, whichever is wider, then the
// frame on both sides and room for a vertical scroll bar, so that a bar appearing later covers no
// column.
int zuWindow::treeWidthNeeded() const
{
    const QHeaderView *header = m_tree->header();
    // Public in the base class; the tree's own override (which counts the
    // indentation of nested rows) is protected.
    const QAbstractItemView *view = m_tree;
    int width = 0;
    for (int column = 0; column < ColumnCount; ++column) {
        int needed = qMax(header->sectionSizeHint(column), view->sizeHintForColumn(column));
        // The value column also has room for values longer than the present ones.
        if (column == ValueColumn)
            needed = qMax(needed, m_tree->fontMetrics().horizontalAdvance(QLatin1Char('0')) *
                                      zu::kValueColumnMinChars);
        width += needed;
    }
    return width + 2 * m_tree->frameWidth() + m_tree->verticalScrollBar()->sizeHint().width();
}

QSize zuWindow::initialSize() const
{
    QSize size = sizeHint();
    // Within the screen's free area; a window manager would cut it anyway.
    // The offscreen platform's screen is a fixed stand-in that cuts nothing
    // off: there the window takes the size it needs.
    const QScreen *screen = this->screen();
    if (screen && QGuiApplication::platformName() != QLatin1String("offscreen"))
        size = size.boundedTo(screen->availableSize());
    return size;
}

QString zuWindow::valueText(const ObjectBase &object)
{
    QByteArray bytes;
    if (!object.peekValue(bytes))
        return QString();
    return zu::valueformat::formatValue(bytes, object.typeCode, object.size);
}

// Serves both the button and the retry timer. The timer is stopped before tryConnect(), not after:
// an attempt that fails at once may plan the next retry from within that call, and a later stop
// would cancel it.
void zuWindow::connectNow()
{
    m_retryTimer.stop();
    if (m_module)
        m_module->tryConnect();
    updateStatus();
}

void zuWindow::refreshObjects()
{
    // clear() deletes the items, so the raw pointers in m_items have to go with them. Pending
    // dirty marks are dropped because every value is read afresh below.
    m_tree->clear();
    m_items.clear();
    m_dirtyComponents.clear();
    if (!m_module)
        return;
    for (ComponentBase *component : m_module->registeredComponents()) {
        const quint32 id = component->id;
        auto *componentItem = new QTreeWidgetItem(m_tree);
        componentItem->setText(NameColumn, component->name());
        componentItem->setText(TypeColumn, tr("id %1").arg(zu::valueformat::idText(id)));
        componentItem->setText(ValueColumn, component->description.value);
        for (const ObjectBase *object : component->boundObjects()) {
            auto *item = new QTreeWidgetItem(componentItem);
            item->setText(NameColumn, object->name);
            item->setText(AccessColumn, zu::valueformat::accessName(object->flags));
            item->setText(TypeColumn, zu::valueformat::typeName(object->typeCode, object->size));
            item->setText(ValueColumn, valueText(*object));
            // New rows need the mark here: setValuesStale() acts on a change only and would skip
            // them while the state stays the same.
            if (m_valuesStale)
                showValueStale(item, true);
            m_items.insert(ObjectKey(id, object->name), item);
        }
        componentItem->setExpanded(true);
    }
}

// Marks every component dirty and takes the usual redraw path. Rows are neither added nor removed;
// that needs refreshObjects().
void zuWindow::refreshValues()
{
    if (!m_module)
        return;
    for (ComponentBase *component : m_module->registeredComponents())
        m_dirtyComponents.insert(quint32(component->id));
    refreshDirtyValues();
}

// m_started limits this to the first show, so hiding and showing the window again neither restarts
// the module nor forces an attempt. Values are read again after start(), as it may have changed
// them.
void zuWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_started || !m_module)
        return;
    m_started = true;
    m_module->start();
    refreshValues();
    m_module->tryConnect();
    updateStatus();
}

void zuWindow::onStateChanged(ModuleBaseAppKMR::ConnectionState state)
{
    if (state != ModuleBaseAppKMR::Disconnected)
        m_retryTimer.stop();
    // Two records of one moment: m_connectedFor measures how long the connection lasts, for the
    // backoff, and m_connectedAt is the time of day to display. Both are set before
    // updateStatus(), which shows the latter and compares it with the error's time.
    if (state == ModuleBaseAppKMR::Connected) {
        m_connectedFor.start();
        m_connectedAt = QDateTime::currentDateTime();
    }
    updateStatus();
}

// The time is noted before scheduleRetry(), because that ends in updateStatus(), which prints it.
void zuWindow::onAttemptFailed()
{
    m_errorAt = QDateTime::currentDateTime();
    scheduleRetry();
}

void zuWindow::onConnectionLost()
{
    m_errorAt = QDateTime::currentDateTime();
    // The backoff learns how long the connection lasted, 0 if none was recorded, and how it ended,
    // before scheduleRetry() asks it for a delay. The duration must be read before invalidate().
    m_backoff.connectionEnded(m_connectedFor.isValid() ? m_connectedFor.elapsed() : 0,
                              m_module && m_module->lastLossWasOrderly());
    m_connectedFor.invalidate();
    scheduleRetry();
}

// A running timer is not restarted, so a steady stream of requests cannot keep pushing the refresh
// back.
void zuWindow::onObjectsAccessed()
{
    // Values are redrawn a little later, in one go: nothing slow sits between
    // a host's request and the module's reply. The module says so once, not
    // per request, until the refresh takes what was reached.
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void zuWindow::refreshDirtyValues()
{
    if (!m_module)
        return;
    for (const quint32 id : m_module->takeAccessedComponents())
        m_dirtyComponents.insert(id);
    // Takes the whole set and leaves it empty. The loop visits registered components only, so the
    // id of one no longer registered is dropped, and an object without a row is passed over.
    const QSet<quint32> dirty = std::exchange(m_dirtyComponents, {});
    for (ComponentBase *component : m_module->registeredComponents()) {
        const quint32 id = component->id;
        if (!dirty.contains(id))
            continue;
        for (const ObjectBase *object : component->boundObjects()) {
            if (QTreeWidgetItem *item = m_items.value(ObjectKey(id, object->name)))
                item->setText(ValueColumn, valueText(*object));
        }
    }
}

// Plans a retry only with a valid address and when the module already reports Disconnected at the
// time of its signal. The timer is started before updateStatus(), which reads it for the countdown
// text and the button's state.
void zuWindow::scheduleRetry()
{
    if (!m_module || !m_module->hasValidAddress() ||
        m_module->connectionState() != ModuleBaseAppKMR::Disconnected) {
        updateStatus();
        return;
    }
    m_retryDelayMs = m_backoff.nextDelayMs();
    m_retryTimer.start(m_retryDelayMs);
    updateStatus();
}

void zuWindow::updateStatus()
{
    if (!m_module) {
        m_state->setText(tr("No module"));
        m_connectNow->setEnabled(false);
        return;
    }
    const QString address = m_module->host() + QLatin1Char(':') + m_module->port();
    const ModuleBaseAppKMR::ConnectionState state = m_module->connectionState();
    switch (state) {
    case ModuleBaseAppKMR::Connecting:
        m_state->setText(tr("Connecting to %1…").arg(address));
        break;
    case ModuleBaseAppKMR::Connected:
        m_state->setText(tr("Connected to %1 since %2").arg(address, momentText(m_connectedAt)));
        break;
    case ModuleBaseAppKMR::Disconnected:
        if (m_retryTimer.isActive()) {
            // Rounds up, so the last second reads 1 and not 0: 1 ms left gives 1, 1001 ms gives 2,
            // 2000 ms gives 2.
            const int seconds = (m_retryTimer.remainingTime() + 999) / 1000;
            m_state->setText(tr("Not connected; next attempt in %1 s").arg(seconds));
        } else {
            m_state->setText(tr("Not connected"));
        }
        break;
    }
    updateError();
    setValuesStale(state != ModuleBaseAppKMR::Connected);
    m_connectNow->setEnabled(state == ModuleBaseAppKMR::Disconnected &&
                             m_module->hasValidAddress());
    // The countdown ticks only while a retry is pending; each tick comes back here, and the first
    // one that finds no retry stops it.
    if (m_retryTimer.isActive()) {
        if (!m_countdownTimer.isActive())
            m_countdownTimer.start();
    } else {
        m_countdownTimer.stop();
    }
}

// Needs a module; updateStatus() has returned before this call if there is none. An error at
// 10:00:00 followed by a connection at 10:00:05 is past and greyed; a loss at 10:07:00 moves
// m_errorAt behind m_connectedAt and makes it current again.
void zuWindow::updateError()
{
    const QString error = m_module->lastError();
    if (error.isEmpty()) {
        m_error->setText(tr("Last error: none"));
        m_errorPast = false;
    } else {
        // An error the module reports without a signal (an invalid port) is
        // dated when it is first seen.
        if (!m_errorAt.isValid())
            m_errorAt = QDateTime::currentDateTime();
        // A connection made after the error puts it in the past.
        m_errorPast = m_connectedAt.isValid() && m_connectedAt >= m_errorAt;
        m_error->setText(m_errorPast
                             ? tr("Last error at %1, before connecting at %2: %3")
                                   .arg(momentText(m_errorAt), momentText(m_connectedAt), error)
                             : tr("Last error at %1: %2").arg(momentText(m_errorAt), error));
    }
    m_error->setForegroundRole(m_errorPast ? QPalette::PlaceholderText : QPalette::WindowText);
}

void zuWindow::setValuesStale(bool stale)
{
    // updateStatus() runs at every countdown tick, so the walk over all rows is kept for a real
    // change.
    if (stale == m_valuesStale)
        return;
    m_valuesStale = stale;
    for (QTreeWidgetItem *item : qAsConst(m_items))
        showValueStale(item, stale);
}

// An empty brush removes the item's own colour, and the view draws the cell in its normal one
// again.
void zuWindow::showValueStale(QTreeWidgetItem *item, bool stale) const
{
    // Without a host the values are what they were when it went (or, before
    // the first connection, the module's own): shown greyed.
    item->setForeground(ValueColumn,
                        stale ? palette().brush(QPalette::Disabled, QPalette::Text) : QBrush());
    item->setToolTip(ValueColumn, stale ? tr("Last known value: no host is connected") : QString());
}
