// The simulator's room: the distances it reports along chosen degrees of a
// 3 m by 2 m room with the sensor off centre and a round obstacle, worked out
// by hand (degree 0 looks along +y, degrees grow clockwise).

#include "ldssim/roommodel.h"

#include <QtTest>

using lds::RoomModel;

Q_DECLARE_METATYPE(RoomModel)

class TestRoomModel : public QObject
{
    Q_OBJECT

private slots:
    void ranges_data();
    void ranges();
    void invalidRooms_data();
    void invalidRooms();
};

void TestRoomModel::ranges_data()
{
    QTest::addColumn<int>("degree");
    QTest::addColumn<int>("range");
    QTest::addColumn<bool>("obstacle");

    // Sensor at (1200, 800); walls at x = 0 and 3000, y = 0 and 2000;
    // obstacle of radius 250 at (1500, 1450), 716 mm away at 24.8 degrees.
    QTest::newRow("far wall ahead") << 0 << 1200 << false;
    QTest::newRow("right wall") << 90 << 1800 << false;
    QTest::newRow("near wall behind") << 180 << 800 << false;
    QTest::newRow("left wall") << 270 << 1200 << false;
    QTest::newRow("obstacle, straight at its centre") << 25 << 466 << true;
    QTest::newRow("obstacle, near its edge") << 10 << 521 << true;
    QTest::newRow("past the obstacle, far wall near the corner") << 56 << 2146 << false;
}

void TestRoomModel::ranges()
{
    QFETCH(int, degree);
    QFETCH(int, range);
    QFETCH(bool, obstacle);

    const RoomModel room;
    QVERIFY(room.isValid());
    QCOMPARE(int(room.ranges()[size_t(degree)]), range);
    QCOMPARE(room.hitsObstacle(degree), obstacle);
}

void TestRoomModel::invalidRooms_data()
{
    QTest::addColumn<RoomModel>("room");
    RoomModel outside;
    outside.sensorXMm = 3500.0;
    QTest::newRow("sensor outside the room") << outside;
    RoomModel inside;
    inside.sensorXMm = inside.obstacleXMm;
    inside.sensorYMm = inside.obstacleYMm;
    QTest::newRow("sensor inside the obstacle") << inside;
    RoomModel huge;
    huge.widthMm = 70000.0;
    QTest::newRow("ranges beyond 16 bits") << huge;
}

void TestRoomModel::invalidRooms()
{
    QFETCH(RoomModel, room);
    QVERIFY(!room.isValid());
}

QTEST_APPLESS_MAIN(TestRoomModel)
#include "tst_roommodel.moc"
