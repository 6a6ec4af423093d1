// The Gorvy module: its host and port, its component registry and factory,
// its casts, and its plugin identity, both through the entry points linked
// into this program and through the plugin library loaded with QPluginLoader.

#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "tests/support/testbytes.h"
#include "zutools/requestdispatcher.h"

#include <QPluginLoader>
#include <QPointer>
#include <QtTest>

#include <memory>

using zu::RequestDispatcher;

// The module's plugin entry points, linked in from the module library.
extern "C" const char *qt_plugin_query_metadata();
extern "C" QObject *qt_plugin_instance();

namespace {

using zutest::hex;

// The module's plugin metadata block: marker, format and Qt version, no
// architecture requirements, then a CBOR map of interface id and class name.
QByteArray metadataBlock()
{
    // The pieces add up to 50 bytes: 12 + 7 + 17 + 2 + 11 + 1. In CBOR, 71 heads a text of 17
    // bytes (0x60 + 17) and 6b one of 11, so a longer id or class name needs a new head byte. The
    // zero bytes have to go through hex(), because appending a C string stops at its first NUL.
    return QByteArray("QTMETADATA !") + hex("00 05 0f 00 bf 02 71") + "zuvra.Qt.zuPlugin" +
           hex("03 6b") + "GorvyModule" + hex("ff");
}

// Writes both motor inputs the way the framework does; true when that left a
// frame in "outControl", which only happens once the component was created.
bool driveMotor(GorvyMotorComponent &motor)
{
    // 0.5 differs from the 0.0 a fresh input holds, so each write counts as a change. Calling this
    // again on the same motor would write equal values and report nothing.
    for (zuObject<float> *input : {&motor.inControlA, &motor.inControlB}) {
        const float value = 0.5f;
        RequestDispatcher::writeObject(motor, *input,
                                       QByteArray(reinterpret_cast<const char *>(&value), 4));
    }
    // Relies on "outControl" being empty beforehand, as it is in a fresh component; an older frame
    // left there would also give true.
    return !motor.outControl.valuePtr->isEmpty();
}

} // namespace

// A component of another class under the motor component's name, and so
// under its id: shows which factory the registry keeps.
class SameIdComponent : public ComponentBase
{
    Q_OBJECT

public:
    explicit SameIdComponent(QObject *parent) : ComponentBase(parent)
    {
        // The name has to be set before the component is declared, since the id under which the
        // registry files it follows from the name.
        setName(QStringLiteral("gorvyMotorControl"));
    }
    void onCreate() override {}
};

// QtTest runs the private slots in this order and feeds each one from the slot of the same name
// ending in _data. The registry, factory and cast tests build a module of their own; the instance
// tests take theirs from the plugin entry point or the loader and have to delete it.
class TestGorvyModule : public QObject
{
    Q_OBJECT

private slots:
    void hostAndPort_data();
    void hostAndPort();
    void metaObject();
    void registry();
    void sameIdDeclaredAgain();
    void factory_data();
    void factory();
    void qtMetacast_data();
    void qtMetacast();

    void pluginMetadata_data();
    void pluginMetadata();
    void pluginInstance();
    void pluginLibrary();
};

void TestGorvyModule::hostAndPort_data()
{
    QTest::addColumn<bool>("defaults");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");

    // In this row host and port are not passed to a constructor; they are what the default
    // constructor has to come up with.
    QTest::newRow("defaults") << true << "127.0.0.1"
                              << "8080";
    QTest::newRow("given") << false << "10.1.2.3"
                           << "9000";
    // The port is kept as text, so a service name comes back as it was given and is not turned
    // into a number.
    QTest::newRow("names") << false << "robot.local"
                           << "http";
}

void TestGorvyModule::hostAndPort()
{
    QFETCH(bool, defaults);
    QFETCH(QString, host);
    QFETCH(QString, port);

    // The module gets no parent, so the unique_ptr is what deletes it, also when a failed
    // comparison leaves the slot early.
    const std::unique_ptr<GorvyModule> module(defaults ? new GorvyModule
                                                       : new GorvyModule(host, port));
    QCOMPARE(module->moduleName(), QStringLiteral("Gorvy"));
    QCOMPARE(module->host(), host);
    QCOMPARE(module->port(), port);
    QCOMPARE(module->parent(), nullptr);
    QVERIFY(!module->isActive());
}

void TestGorvyModule::metaObject()
{
    GorvyModule module;
    const QMetaObject *meta = module.metaObject();
    QCOMPARE(meta->className(), "GorvyModule");
    // There is one static meta-object per class, so comparing addresses is enough to identify the
    // direct base.
    QCOMPARE(meta->superClass(), &ModuleBaseAppKMR::staticMetaObject);
    // No signals, slots or properties of its own.
    QCOMPARE(meta->methodCount(), ModuleBaseAppKMR::staticMetaObject.methodCount());
    // Both counts include what is inherited, so equality with the base means that the module adds
    // none.
    QCOMPARE(meta->propertyCount(), ModuleBaseAppKMR::staticMetaObject.propertyCount());
}

void TestGorvyModule::registry()
{
    GorvyModule module;
    // Construction alone fills all three containers: the id list, and the component and factory
    // maps keyed by the same id.
    QCOMPARE(module.componentIds.size(), 1);
    const uint id = module.componentIds.first();
    QCOMPARE(module.components.size(), 1);
    QCOMPARE(module.factories.size(), 1);
    QVERIFY(module.components.contains(id));
    QVERIFY(module.factories.contains(id));

    auto *motor = qobject_cast<GorvyMotorComponent *>(module.components.value(id));
    QVERIFY(motor);
    QCOMPARE(uint(quint32(motor->id)), id);
    QCOMPARE(motor->name(), QStringLiteral("gorvyMotorControl"));
    // Declaring a component gives it no QObject parent, so the parent-child deletion of QObject
    // does not cover it.
    QCOMPARE(motor->parent(), nullptr);
    QVERIFY(!module.children().contains(motor));

    // The module runs none of the component's hooks: without onCreate the
    // component counts no reports and builds no frame.
    QVERIFY(!driveMotor(*motor));
}

void TestGorvyModule::sameIdDeclaredAgain()
{
    GorvyModule module;
    const uint id = module.componentIds.first();
    QPointer<GorvyMotorComponent> older =
        qobject_cast<GorvyMotorComponent *>(module.components.value(id));
    // The QPointer turns null if its object is deleted, which is what the second check of "older"
    // below depends on. The text put into "outControl" marks the object, so that a rebuilt or
    // cleared frame would show.
    QVERIFY(older);
    *older->outControl.valuePtr = QByteArray("older frame");

    auto *newer = new SameIdComponent(nullptr);
    // Precondition of the test: with a different id the second declaration would add an entry
    // instead of meeting the first one.
    QCOMPARE(uint(quint32(newer->id)), id);
    module.declareComponent(newer);

    // The list takes the id a second time while both maps replace their entry. Code that walks the
    // list and looks up each id therefore meets the newer component twice.
    QCOMPARE(module.componentIds, (QList<uint>{id, id}));
    QCOMPARE(module.components.size(), 1);
    QCOMPARE(module.components.value(id), newer);
    QCOMPARE(module.factories.size(), 1);

    // The factory stored under the id is the newer one.
    const std::unique_ptr<ComponentBase> made(module.factories.value(id)(QString()));
    QVERIFY(qobject_cast<SameIdComponent *>(made.get()));

    // The older component is neither deleted nor told.
    QVERIFY(older);
    QCOMPARE(older->name(), QStringLiteral("gorvyMotorControl"));
    QCOMPARE(*older->outControl.valuePtr, QByteArray("older frame"));
    QCOMPARE(older->pendingA, false);
    QCOMPARE(older->pendingB, false);
}

void TestGorvyModule::factory_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QString();
    // Null and empty text have to act alike; factory() picks the expected outcome with isEmpty(),
    // which is true for both.
    QTest::newRow("empty, not null") << QStringLiteral("");
    QTest::newRow("name") << QStringLiteral("left wheel");
    // One space is not empty, so it has to arrive as an instance name, untrimmed.
    QTest::newRow("blank") << QStringLiteral(" ");
    QTest::newRow("cyrillic") << QStringLiteral("Левый мотор");
}

void TestGorvyModule::factory()
{
    QFETCH(QString, text);

    GorvyModule module;
    const uint id = module.componentIds.first();
    ComponentBase *registered = module.components.value(id);

    // The stored factory takes the instance name and returns a parentless object that the caller
    // owns.
    const std::unique_ptr<ComponentBase> made(module.factories.value(id)(text));
    QVERIFY(made);
    QVERIFY(made.get() != registered);
    QVERIFY(qobject_cast<GorvyMotorComponent *>(made.get()));
    QCOMPARE(made->parent(), nullptr);
    // The text goes to instanceName; the component's own name, and with it the id, stays the same
    // for each instance.
    QCOMPARE(made->name(), QStringLiteral("gorvyMotorControl"));

    if (text.isEmpty()) {
        // Left as the framework made it.
        GorvyMotorComponent fresh(nullptr);
        // Compared with a newly built component instead of a literal, so the test does not depend
        // on which default the framework picks.
        QCOMPARE(made->instanceName.value, fresh.instanceName.value);
        QCOMPARE(made->instanceName.eventPending(), false);
    } else {
        QCOMPARE(made->instanceName.value, text);
        // Setting the name leaves an event pending, while the empty case above must not raise one.
        QCOMPARE(made->instanceName.eventPending(), true);
    }

    // The factory registers nothing.
    QCOMPARE(module.componentIds, QList<uint>{id});
    QCOMPARE(module.components.size(), 1);
    QCOMPARE(module.components.value(id), registered);
    // A made component is not attached to the module whose factory built it.
    QCOMPARE(made->module(), nullptr);
}

void TestGorvyModule::qtMetacast_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<bool>("isModule");

    QTest::newRow("own class") << QByteArray("GorvyModule") << true;
    QTest::newRow("module interface") << QByteArray("zu.ModuleBaseLibKMR/1.0") << true;
    QTest::newRow("application base") << QByteArray("ModuleBaseAppKMR") << true;
    QTest::newRow("module base") << QByteArray("ModuleBaseKMR") << true;
    QTest::newRow("QObject") << QByteArray("QObject") << true;
    // This id stands in the plugin metadata and is not a type the module can be cast to.
    QTest::newRow("plugin interface") << QByteArray("zuvra.Qt.zuPlugin") << false;
    QTest::newRow("other case") << QByteArray("gorvymodule") << false;
    // The version is part of the interface id and the whole string has to match, so 1.1 does not
    // find 1.0.
    QTest::newRow("interface, other version") << QByteArray("zu.ModuleBaseLibKMR/1.1") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TestGorvyModule::qtMetacast()
{
    QFETCH(QByteArray, className);
    QFETCH(bool, isModule);

    GorvyModule module;
    // Each accepted name has to give the module's own address, the base classes included, so none
    // of these casts may shift the pointer.
    QCOMPARE(module.qt_metacast(className.constData()),
             isModule ? static_cast<void *>(&module) : nullptr);
    QCOMPARE(module.qt_metacast(nullptr), nullptr);

    // The interface cast goes through qt_metacast with the interface id.
    QObject *object = &module;
    QCOMPARE(static_cast<void *>(qobject_cast<ModuleBaseKMR *>(object)),
             static_cast<void *>(&module));
}

void TestGorvyModule::pluginMetadata_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("expected");

    // Each offset is the previous one plus the length of the previous piece: the interface id
    // starts at 19 and takes 17 bytes, so the next key is at 36; the class name starts at 38 and
    // takes 11, so the map ends at 49.
    QTest::newRow("marker") << 0 << QByteArray("QTMETADATA !");
    QTest::newRow("format version") << 12 << hex("00");
    QTest::newRow("Qt major") << 13 << hex("05");
    QTest::newRow("Qt minor") << 14 << hex("0f");
    QTest::newRow("architecture") << 15 << hex("00");
    QTest::newRow("map start") << 16 << hex("bf");
    QTest::newRow("key interface id") << 17 << hex("02");
    QTest::newRow("interface id head") << 18 << hex("71");
    QTest::newRow("interface id") << 19 << QByteArray("zuvra.Qt.zuPlugin");
    QTest::newRow("key class name") << 36 << hex("03");
    QTest::newRow("class name head") << 37 << hex("6b");
    QTest::newRow("class name") << 38 << QByteArray("GorvyModule");
    QTest::newRow("map end") << 49 << hex("ff");
    QTest::newRow("whole block") << 0 << metadataBlock();
}

void TestGorvyModule::pluginMetadata()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, expected);

    // Checks the expected block itself first, since the offsets in the table assume this length.
    QCOMPARE(metadataBlock().size(), 50);
    const char *block = qt_plugin_query_metadata();
    QVERIFY(block);
    QCOMPARE(qt_plugin_query_metadata(), block);
    // The entry point returns a bare pointer without a length, so the read is bounded by the
    // expected bytes; no row reaches beyond byte 50. Hexadecimal text keeps a failure readable in
    // spite of the zero bytes.
    QCOMPARE(QByteArray(block + offset, expected.size()).toHex(' '), expected.toHex(' '));
}

void TestGorvyModule::pluginInstance()
{
    QPointer<QObject> first = qt_plugin_instance();
    QVERIFY(first);
    // As long as the first instance lives, a further call returns that same object.
    QCOMPARE(qt_plugin_instance(), first.data());

    auto *module = qobject_cast<GorvyModule *>(first.data());
    QVERIFY(module);
    QCOMPARE(module->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(module->port(), QStringLiteral("8080"));
    QCOMPARE(module->parent(), nullptr);
    QCOMPARE(module->componentIds.size(), 1);

    // The plugin keeps no ownership; once the owner deletes the module the
    // next call makes a new one.
    delete first.data();
    // Deleting the object clears the QPointer. The address itself is not compared with the next
    // instance, as the allocator may hand out the same one again.
    QVERIFY(!first);
    // The unique_ptr deletes this instance when the slot ends, after the last call below has
    // compared against it.
    const std::unique_ptr<QObject> second(qt_plugin_instance());
    QVERIFY(second);
    module = qobject_cast<GorvyModule *>(second.get());
    QVERIFY(module);
    QCOMPARE(module->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(module->port(), QStringLiteral("8080"));
    QCOMPARE(module->componentIds.size(), 1);
    QCOMPARE(qt_plugin_instance(), second.get());
}

void TestGorvyModule::pluginLibrary()
{
    // GORVY_PLUGIN_PATH comes from the build and has to expand to a string literal, as
    // QStringLiteral accepts nothing else.
    QPluginLoader loader(QStringLiteral(GORVY_PLUGIN_PATH));
    // QPluginLoader reads the metadata from the library file without loading it, so these checks
    // come before load().
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("zuvra.Qt.zuPlugin"));
    QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("GorvyModule"));
    // A plugin library that reports itself as a debug build fails here.
    QCOMPARE(meta.value(QStringLiteral("debug")).toBool(), false);
    // Qt puts the JSON given with the plugin declaration under this key; this plugin has none.
    QVERIFY(!meta.contains(QStringLiteral("MetaData")));

    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    QPointer<QObject> instance = loader.instance();
    QVERIFY2(instance, qPrintable(loader.errorString()));
    QCOMPARE(loader.instance(), instance.data());
    QCOMPARE(instance->metaObject()->className(), "GorvyModule");

    auto *registry = qobject_cast<ModuleBaseKMR *>(instance.data());
    // Casts by interface id, and the result has to be the address of the instance itself.
    QCOMPARE(static_cast<void *>(registry), static_cast<void *>(instance.data()));
    auto *app = qobject_cast<ModuleBaseAppKMR *>(instance.data());
    QVERIFY(app);
    QCOMPARE(app->moduleName(), QStringLiteral("Gorvy"));
    QCOMPARE(app->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(app->port(), QStringLiteral("8080"));
    QCOMPARE(registry->componentIds.size(), 1);
    ComponentBase *component = registry->components.value(registry->componentIds.first());
    QVERIFY(component);
    QCOMPARE(component->metaObject()->className(), "GorvyMotorComponent");

    // Whoever loaded the plugin owns the module; deleting it lets the plugin
    // hand out a new one.
    delete instance.data();
    QVERIFY(!instance);
    // QPluginLoader does not delete the root object when it is destroyed itself, so this second
    // instance is also deleted by hand.
    QPointer<QObject> next = loader.instance();
    QVERIFY(next);
    QCOMPARE(qobject_cast<ModuleBaseAppKMR *>(next.data())->port(), QStringLiteral("8080"));
    delete next.data();
}

// Runs with a QCoreApplication, without a GUI. The .moc include below is needed because classes
// with Q_OBJECT are defined in this source.
QTEST_GUILESS_MAIN(TestGorvyModule)

#include "tst_gorvymodule.moc"
