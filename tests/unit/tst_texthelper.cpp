// TextHelper::EnumTextValues: the keys of a registered enumeration in the
// order of declaration, whatever their values, and nothing for an enumeration
// without keys.

#include "lds/texthelper.h"

#include <QSerialPort>
#include <QtTest>

// Enumerations of the test's own, registered with the meta-object system.
class Shapes : public QObject
{
    Q_OBJECT

public:
    enum Unordered { Zeta = 7, Alpha = -2, Mu = 3, Alpha2 = -2 };
    Q_ENUM(Unordered)
    enum Empty {};
    Q_ENUM(Empty)
};

class TestTextHelper : public QObject
{
    Q_OBJECT

private slots:
    void keys_data();
    void keys();
};

void TestTextHelper::keys_data()
{
    QTest::addColumn<QStringList>("actual");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("declaration order, not value order, duplicates kept")
        << TextHelper::EnumTextValues<Shapes::Unordered>()
        << QStringList{"Zeta", "Alpha", "Mu", "Alpha2"};
    QTest::newRow("no keys") << TextHelper::EnumTextValues<Shapes::Empty>() << QStringList{};
    QTest::newRow("QSerialPort::StopBits, 1.5 before 2")
        << TextHelper::EnumTextValues<QSerialPort::StopBits>()
        << QStringList{"OneStop", "OneAndHalfStop", "TwoStop", "UnknownStopBits"};
}

void TestTextHelper::keys()
{
    QFETCH(QStringList, actual);
    QFETCH(QStringList, expected);
    QCOMPARE(actual, expected);
}

QTEST_APPLESS_MAIN(TestTextHelper)
#include "tst_texthelper.moc"
