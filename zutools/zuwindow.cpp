#include "zuwindow.h"

#include "frameworkconstants.h"
#include "globalconsolewidget.h"
#include "valueformat.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

enum Column { NameColumn, AccessColumn, TypeColumn, ValueColumn, ColumnCount };

} // namespace

zuWindow::zuWindow(ModuleBaseAppKMR *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
    , m_address(new QLabel)
    , m_state(new QLabel)
    , m_error(new QLabel)
    , m_connectNow(new QPushButton(tr("Connect now")))
    , m_tree(new QTreeWidget)
    , m_console(new GlobalConsoleWidget)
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

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &zuWindow::connectNow);
    m_countdownTimer.setInterval(zu::kCountdownTickMs);
    connect(&m_countdownTimer, &QTimer::timeout, this, &zuWindow::updateStatus);
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(zu::kTreeRefreshDelayMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &zuWindow::refreshDirtyValues);
    connect(m_connectNow, &QPushButton::clicked, this, &zuWindow::connectNow);

    if (m_module) {
        connect(m_module, &ModuleBaseAppKMR::connectionStateChanged, this, &zuWindow::onStateChanged);
        connect(m_module, &ModuleBaseAppKMR::connectionFailed, this, &zuWindow::onAttemptFailed);
        connect(m_module, &ModuleBaseAppKMR::connectionLost, this, &zuWindow::onConnectionLost);
        connect(m_module, &ModuleBaseAppKMR::objectAccessed, this, &zuWindow::onObjectAccessed);
    }
    refreshObjects();
    updateStatus();
}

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

QString zuWindow::valueText(const ObjectBase &object)
{
    QByteArray bytes;
    if (!object.peekValue(bytes))
        return QString();
    return zu::valueformat::formatValue(bytes, object.typeCode, object.size);
}

void zuWindow::connectNow()
{
    m_retryTimer.stop();
    if (m_module)
        m_module->tryConnect();
    updateStatus();
}

void zuWindow::refreshObjects()
{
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
            m_items.insert(ObjectKey(id, object->name), item);
        }
        componentItem->setExpanded(true);
    }
}

void zuWindow::refreshValues()
{
    if (!m_module)
        return;
    for (ComponentBase *component : m_module->registeredComponents())
        m_dirtyComponents.insert(quint32(component->id));
    refreshDirtyValues();
}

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
    if (state == ModuleBaseAppKMR::Connected)
        m_connectedFor.start();
    updateStatus();
}

void zuWindow::onAttemptFailed()
{
    scheduleRetry();
}

void zuWindow::onConnectionLost()
{
    m_backoff.connectionEnded(m_connectedFor.isValid() ? m_connectedFor.elapsed() : 0,
                              m_module && m_module->lastLossWasOrderly());
    m_connectedFor.invalidate();
    scheduleRetry();
}

void zuWindow::onObjectAccessed(quint32 componentId, const QString &)
{
    // Values are redrawn a little later, in one go: nothing slow sits between
    // a host's request and the module's reply.
    m_dirtyComponents.insert(componentId);
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void zuWindow::refreshDirtyValues()
{
    if (!m_module)
        return;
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

void zuWindow::scheduleRetry()
{
    if (!m_module || !m_module->hasValidAddress()
        || m_module->connectionState() != ModuleBaseAppKMR::Disconnected) {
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
    switch (m_module->connectionState()) {
    case ModuleBaseAppKMR::Connecting:
        m_state->setText(tr("Connecting to %1…").arg(address));
        break;
    case ModuleBaseAppKMR::Connected:
        m_state->setText(tr("Connected to %1").arg(address));
        break;
    case ModuleBaseAppKMR::Disconnected:
        if (m_retryTimer.isActive()) {
            const int seconds = (m_retryTimer.remainingTime() + 999) / 1000;
            m_state->setText(tr("Not connected; next attempt in %1 s").arg(seconds));
        } else {
            m_state->setText(tr("Not connected"));
        }
        break;
    }
    const QString error = m_module->lastError();
    m_error->setText(error.isEmpty() ? tr("Last error: none") : tr("Last error: %1").arg(error));
    m_connectNow->setEnabled(m_module->connectionState() == ModuleBaseAppKMR::Disconnected
                             && m_module->hasValidAddress());
    if (m_retryTimer.isActive()) {
        if (!m_countdownTimer.isActive())
            m_countdownTimer.start();
    } else {
        m_countdownTimer.stop();
    }
}
