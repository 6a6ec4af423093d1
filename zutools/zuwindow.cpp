#include "zuwindow.h"

#include "globalconsolewidget.h"
#include "modulebaseappkmr.h"

#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QString accessText(const ObjectBase &object)
{
    QStringList parts;
    if (object.flags & ObjectBase::Readable)
        parts << QStringLiteral("read");
    if (object.flags & ObjectBase::Writable)
        parts << QStringLiteral("write");
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char('/'));
}

QString typeText(const ObjectBase &object)
{
    switch (object.typeCode) {
    case ObjectBase::ByteArrayType:
        return QStringLiteral("bytes");
    case ObjectBase::TextType:
        return QStringLiteral("text");
    case ObjectBase::RealType:
        return QStringLiteral("float");
    case ObjectBase::SignExtended:
        return QStringLiteral("signed");
    case ObjectBase::ZeroExtended:
        return QStringLiteral("unsigned");
    default:
        return QString::number(object.typeCode);
    }
}

} // namespace

zuWindow::zuWindow(ModuleBaseAppKMR *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
    , m_title(new QLabel(this))
    , m_tree(new QTreeWidget)
    , m_console(new GlobalConsoleWidget)
{
    setWindowTitle(module ? module->moduleName() : QStringLiteral("no module"));
    m_tree->setColumnCount(3);
    m_tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Access"), QStringLiteral("Type")});
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);

    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(m_tree);
    splitter->addWidget(m_console);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(splitter, 1);

    if (m_module) {
        m_title->setText(tr("Module %1, host %2:%3")
                             .arg(m_module->moduleName(), m_module->host(), m_module->port()));
    }
    refreshObjects();
}

zuWindow::~zuWindow()
{
    delete m_module;
}

void zuWindow::refreshObjects()
{
    m_tree->clear();
    if (!m_module)
        return;
    for (ComponentBase *component : m_module->registeredComponents()) {
        auto *componentItem = new QTreeWidgetItem(
            m_tree, {component->name(), QStringLiteral("id %1").arg(quint32(component->id)),
                     component->description.value});
        for (const ObjectBase *object : component->boundObjects())
            new QTreeWidgetItem(componentItem, {object->name, accessText(*object), typeText(*object)});
        componentItem->setExpanded(true);
    }
}

void zuWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_started || !m_module)
        return;
    m_started = true;
    m_module->start();
    m_module->tryConnect();
}
