// Text from peers with a key given twice in an object is found before Qt's
// parser keeps memory for it: at any depth, after escapes are decoded, and
// in text the parser would refuse anyway; distinct keys, the same key in
// other objects, and strings that only look like keys are not.
#include "zutools/jsontext.h"

#include <QtTest>

class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void duplicateKey_data();
    void duplicateKey();
};

void TestJsonText::duplicateKey_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("key"); // empty: none given twice
    QTest::newRow("distinct keys") << QByteArray(R"({"a":1,"b":{"a":2}})") << QString();
    QTest::newRow("the same key in two objects")
        << QByteArray(R"([{"a":{}},{"a":[]}])") << QString();
    QTest::newRow("a value that reads like a key")
        << QByteArray(R"({"a":"b","b":1})") << QString();
    QTest::newRow("a quote and a comma inside a value")
        << QByteArray(R"({"a":"x\",\"a","c":1})") << QString();
    QTest::newRow("strings of an array are no keys")
        << QByteArray(R"({"a":["b","b"],"b":1})") << QString();
    QTest::newRow("at the top") << QByteArray(R"({"a":[1],"a":2})") << "a";
    QTest::newRow("deep") << QByteArray(R"({"x":[{"y":{"a":1,"b":2,"a":{}}}]})") << "a";
    QTest::newRow("a command's field twice")
        << QByteArray(R"({"command":{"op":"fly"},"id":9,"command":{"op":"ping"}})") << "command";
    QTest::newRow("one of them escaped") << QByteArray(R"({"op":1,"\u006fp":2})") << "op";
    QTest::newRow("in text that is no JSON") << QByteArray(R"({"a":{},"a":{})") << "a";
    QTest::newRow("an unterminated key") << QByteArray(R"({"a":1,"a)") << "a";
    QTest::newRow("an unterminated value") << QByteArray(R"({"a":"1,"a":2)") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestJsonText::duplicateKey()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, key);
    QString found;
    QCOMPARE(zu::json::hasDuplicateKey(text, &found), !key.isEmpty());
    QCOMPARE(found, key);
}

QTEST_APPLESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
