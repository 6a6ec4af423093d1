// The module description: written by the module, read back by a host, and
// the reasons a host gives for a description it cannot read.
#include "module/gorvymodule.h"
#include "zutools/moduledescription.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// One component with two objects: every field set, none at its default.
zu::ModuleDescription sample()
{
    zu::ModuleDescription d;
    d.module = QStringLiteral("Gorvy");
    d.protocol = 1;
    zu::ModuleDescription::Component c;
    // The largest 32-bit id. A JSON number, being a double, holds it exactly, but a detour through
    // a signed 32-bit int would turn it into -1.
    c.id = 0xFFFFFFFFu;
    c.name = QStringLiteral("gorvyMotorControl");
    c.instanceName = QStringLiteral("left");
    c.description = QStringLiteral("Компонент управления моторами робота");
    // The second object takes flags and size to the upper limits named in the errors of
    // refuses_data(), 255 and 65535.
    c.objects = {{QStringLiteral("inControlA"), 0x05, 4, 4},
                 {QStringLiteral("outControl"), 0xFF, 1, 0xFFFF}};
    d.components = {c};
    return d;
}

// A failing QCOMPARE returns from this helper only. The test is marked as failed, yet its caller
// carries on with the next line.
void compare(const zu::ModuleDescription &a, const zu::ModuleDescription &b)
{
    QCOMPARE(a.module, b.module);
    QCOMPARE(a.protocol, b.protocol);
    // The sizes are compared before the loop, and a mismatch returns, so at() on the second list
    // stays within range; the object lists below are handled alike.
    QCOMPARE(a.components.size(), b.components.size());
    for (int c = 0; c < a.components.size(); ++c) {
        const auto &x = a.components.at(c);
        const auto &y = b.components.at(c);
        QCOMPARE(x.id, y.id);
        QCOMPARE(x.name, y.name);
        QCOMPARE(x.instanceName, y.instanceName);
        QCOMPARE(x.description, y.description);
        QCOMPARE(x.objects.size(), y.objects.size());
        for (int o = 0; o < x.objects.size(); ++o) {
            QCOMPARE(x.objects.at(o).name, y.objects.at(o).name);
            QCOMPARE(x.objects.at(o).flags, y.objects.at(o).flags);
            QCOMPARE(x.objects.at(o).typeCode, y.objects.at(o).typeCode);
            QCOMPARE(x.objects.at(o).size, y.objects.at(o).size);
        }
    }
}

} // namespace

class TestModuleDescription : public QObject
{
    Q_OBJECT

private slots:
    void readsBackWhatItWrote();
    void readsTheModulesOwn();
    void refuses_data();
    void refuses();
};

void TestModuleDescription::readsBackWhatItWrote()
{
    const zu::ModuleDescription written = sample();
    zu::ModuleDescription read;
    QString error;
    QVERIFY2(zu::ModuleDescription::fromJson(written.toJson(), read, &error), qPrintable(error));
    compare(read, written);
    // Comparing the JSON as well covers anything written that compare() does not look at.
    QCOMPARE(read.toJson(), written.toJson());
}

void TestModuleDescription::readsTheModulesOwn()
{
    GorvyModule module;
    module.start();
    // Compact, because the bytes are compared at the end with those of toJson(); indentation would
    // make them differ.
    const QByteArray json = QJsonDocument(module.getJsonConfig()).toJson(QJsonDocument::Compact);
    zu::ModuleDescription read;
    QString error;
    QVERIFY2(zu::ModuleDescription::fromJson(json, read, &error), qPrintable(error));
    QCOMPARE(read.module, QStringLiteral("Gorvy"));
    QCOMPARE(read.components.size(), 1);
    // The component is looked up by its id written as hexadecimal text, not by its name.
    const zu::ModuleDescription::Component *motor =
        read.findComponent(QStringLiteral("0x4AE59024"));
    QVERIFY(motor);
    QCOMPARE(motor->name, QStringLiteral("gorvyMotorControl"));
    QVERIFY(motor->findObject(QStringLiteral("outControl")));
    // Equal bytes mean that the host's reader dropped or changed nothing the module wrote.
    QCOMPARE(read.toJson(), json);
}

void TestModuleDescription::refuses_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    const QByteArray object = R"({"name":"a","flags":5,"typeCode":4,"size":4})";
    // Wraps the given object text in a description that is otherwise complete, so the error can
    // only come from the objects.
    auto withObject = [](const QByteArray &o) {
        return R"({"module":"M","protocol":1,"components":[{"id":1,"name":"c","instanceName":"",)"
               R"("description":"","objects":[)" +
               o + "]}]}";
    };
    QTest::newRow("not JSON") << QByteArray("{") << "description is not JSON";
    QTest::newRow("array") << QByteArray("[]") << "description is not a JSON object";
    QTest::newRow("no module") << QByteArray(R"({"protocol":1,"components":[]})")
                               << R"(description: "module" is not a string)";
    QTest::newRow("component not an object")
        << QByteArray(R"({"module":"M","protocol":1,"components":[1]})")
        << "component 0 is not a JSON object";
    // 4294967296 is 2^32, one past the largest id; cut to 32 bits it would pass as 0. The missing
    // name is not what is reported, so the id is checked before it.
    QTest::newRow("id too large")
        << QByteArray(R"({"module":"M","protocol":1,"components":[{"id":4294967296}]})")
        << R"(component 0: "id" is not an integer from 0 to 4294967295)";
    QTest::newRow("fractional size")
        << withObject(R"({"name":"a","flags":5,"typeCode":4,"size":1.5})")
        << R"(component 0 object 0: "size" is not an integer from 0 to 65535)";
    // One past the limit: cut to eight bits, 256 would become 0.
    QTest::newRow("flags too large")
        << withObject(R"({"name":"a","flags":256,"typeCode":4,"size":4})")
        << R"(component 0 object 0: "flags" is not an integer from 0 to 255)";
    // The first object is valid and indices start at 0, so the error must name object 1.
    QTest::newRow("second object bad") << withObject(object + R"(,{"name":7})")
                                       << R"(component 0 object 1: "name" is not a string)";
}

void TestModuleDescription::refuses()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    // Filled beforehand, so that a reader which clears or partly fills its output before failing
    // is noticed.
    zu::ModuleDescription out = sample();
    QString why;
    QVERIFY(!zu::ModuleDescription::fromJson(json, out, &why));
    // Only the beginning is compared, which leaves room for further detail after the reason.
    QVERIFY2(why.startsWith(error), qPrintable(why));
    compare(out, sample()); // left as it was
}

QTEST_GUILESS_MAIN(TestModuleDescription)
#include "tst_moduledescription.moc"
