/*
 * Checks that a zuObject holding a float reports size 4.
 */
#include "zuobject.h"
#include <QtTest>
class TestZuObject : public QObject { Q_OBJECT private slots: void smoke() { zuObject<float> f; QCOMPARE(f.size, quint16(4)); } };
QTEST_GUILESS_MAIN(TestZuObject)
#include "tst_zuobject.moc"
