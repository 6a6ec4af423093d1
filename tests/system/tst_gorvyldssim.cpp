// The simulator as a program: a stream recorded from its pseudo-terminal (as
// `cat` would record a sensor's line) and replayed with --replay gives the
// same decoded revolutions as the live stream; --loop plays it again and
// again; its last line says how many bytes were lost, and why only when some
// were; contradicting options and unusable recordings are refused.
#include "lds/ldsconstants.h"
#include "lds/ldsstreamdecoder.h"
#include "ldssim/ptypair.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using lds::PtyPair;

namespace {

constexpr int kWaitMs = 10000;
constexpr int kPollMs = 20;
constexpr int kRevolutions = 4;

using Table = std::array<quint16, lds::kDegrees>;

// What the simulator sends for `revolutions` without garbage: the packets and
// the sync byte after the last one, which lets a decoder take it.
constexpr qint64 kStreamBytes(int revolutions)
{
    return qint64(revolutions) * lds::kRevolutionBytes + 1;
}

// What the simulator writes into `pty` until it exits (or `enough` bytes
// have come, when given), read as fast as it comes.
QByteArray collect(QProcess &sim, PtyPair &pty, int enough = -1)
{
    ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
    QByteArray bytes;
    QDeadlineTimer deadline(kWaitMs);
    char buffer[4096];
    for (;;) {
        pollfd fd{pty.master(), POLLIN, 0};
        ::poll(&fd, 1, kPollMs);
        const ssize_t n = ::read(pty.master(), buffer, sizeof(buffer));
        if (n > 0) {
            bytes.append(buffer, int(n));
            if (enough >= 0 && bytes.size() >= enough)
                return bytes;
            continue;
        }
        // Nothing more to read: done once the simulator has gone.
        sim.waitForFinished(0);
        if (sim.state() == QProcess::NotRunning || deadline.hasExpired())
            return bytes;
    }
}

// The range table after every packet the decoder accepts, the stream fed a
// byte at a time.
QVector<Table> decodedRevolutions(const QByteArray &stream)
{
    lds::StreamDecoder decoder;
    Table table{};
    QVector<Table> tables;
    for (const char byte : stream) {
        if (decoder.feed(&byte, 1, table.data()) > 0)
            tables.append(table);
    }
    return tables;
}

bool run(QProcess &sim, const QStringList &arguments)
{
    sim.setProgram(QStringLiteral(LDS_SIM_PATH));
    sim.setArguments(arguments);
    sim.start();
    return sim.waitForStarted();
}

} // namespace

class TestGorvyLdsSim : public QObject
{
    Q_OBJECT

private slots:
    void replayDecodesLikeTheLiveStream();
    void loopPlaysTheRecordingAgain();
    void lastLineSaysWhatWasLost_data();
    void lastLineSaysWhatWasLost();
    void refusesWhatCannotBePlayed_data();
    void refusesWhatCannotBePlayed();

private:
    QTemporaryDir m_folder;
};

void TestGorvyLdsSim::replayDecodesLikeTheLiveStream()
{
    // Live: the simulated room with garbage, at the line's rate.
    PtyPair live;
    QVERIFY(live.isValid());
    QProcess sim;
    QVERIFY(run(sim, {QStringLiteral("--revolutions"), QString::number(kRevolutions),
                      QStringLiteral("--garbage"), QStringLiteral("5"), QStringLiteral("--device"),
                      live.name}));
    const QByteArray recording = collect(sim, live);
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY2(sim.readAllStandardError().contains(" bytes written, none lost\n"),
             "the recording missed bytes");
    const QVector<Table> liveRevolutions = decodedRevolutions(recording);
    QVERIFY(liveRevolutions.size() > (kRevolutions - 1) * lds::kPacketsPerRevolution);

    const QString file = m_folder.filePath(QStringLiteral("room.lds"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(recording), qint64(recording.size()));
    out.close();

    // Replayed, faster than recorded.
    PtyPair replayed;
    QProcess player;
    QVERIFY(run(player, {QStringLiteral("--replay"), file, QStringLiteral("--speed"),
                         QStringLiteral("4"), QStringLiteral("--device"), replayed.name}));
    const QByteArray played = collect(player, replayed);
    QCOMPARE(player.exitCode(), 0);
    QCOMPARE(played.size(), recording.size());
    QVERIFY(played == recording);
    QVERIFY(decodedRevolutions(played) == liveRevolutions);
}

void TestGorvyLdsSim::loopPlaysTheRecordingAgain()
{
    // Three packets and a sync byte, so that the third is taken too.
    PtyPair source;
    QProcess sim;
    QVERIFY(run(sim, {QStringLiteral("--revolutions"), QStringLiteral("1"),
                      QStringLiteral("--device"), source.name}));
    const QByteArray recording = collect(sim, source).left(3 * lds::kPacketBytes);
    const QString file = m_folder.filePath(QStringLiteral("three.lds"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(recording);
    out.close();

    PtyPair looped;
    QProcess player;
    QVERIFY(run(player, {QStringLiteral("--replay"), file, QStringLiteral("--loop"),
                         QStringLiteral("--device"), looped.name}));
    const QByteArray played = collect(player, looped, 3 * recording.size());
    QCOMPARE(player.state(), QProcess::Running); // a loop does not end by itself
    player.terminate();
    QVERIFY(player.waitForFinished(kWaitMs));
    QVERIFY(played.size() >= 3 * recording.size());
    QVERIFY(played.left(3 * recording.size()) == recording + recording + recording);
    // Each pass decodes the same three packets.
    QCOMPARE(decodedRevolutions(played.left(3 * recording.size())).size(), 8); // the last one waits
}

void TestGorvyLdsSim::lastLineSaysWhatWasLost_data()
{
    QTest::addColumn<bool>("reading");
    QTest::addColumn<QString>("lastLine"); // a pattern
    // Four revolutions at the line's rate, read as they come, and the sync
    // byte after the last packet that lets a decoder take it.
    QTest::newRow("a receiver that reads")
        << true
        << QStringLiteral("^gorvy-lds-sim: %1 bytes written, none lost$").arg(kStreamBytes(4));
    // A hundred revolutions (252000 bytes) at once into a terminal that holds
    // far less (some 64 KB) and nobody reads: most are lost, and why is said.
    QTest::newRow("nobody reads")
        << false
        << QStringLiteral("^gorvy-lds-sim: [1-9][0-9]* bytes written, [1-9][0-9]* lost "
                          "\\(the receiver did not read them in time\\)$");
}

void TestGorvyLdsSim::lastLineSaysWhatWasLost()
{
    QFETCH(bool, reading);
    QFETCH(QString, lastLine);
    PtyPair receiver;
    QVERIFY(receiver.isValid());
    QProcess sim;
    const QStringList unread{QStringLiteral("--revolutions"), QStringLiteral("100"),
                             QStringLiteral("--rate"), QStringLiteral("1000000")};
    QVERIFY(run(sim, (reading ? QStringList{QStringLiteral("--revolutions"), QStringLiteral("4")}
                              : unread) +
                         QStringList{QStringLiteral("--device"), receiver.name}));
    if (reading)
        QCOMPARE(collect(sim, receiver).size(), int(kStreamBytes(4)));
    sim.waitForFinished(kWaitMs); // false when it has already finished
    QCOMPARE(sim.state(), QProcess::NotRunning);
    QCOMPARE(sim.exitCode(), 0);
    const QString last =
        QString::fromUtf8(sim.readAllStandardError()).trimmed().section(QLatin1Char('\n'), -1);
    QVERIFY2(QRegularExpression(lastLine).match(last).hasMatch(), qPrintable(last));
    if (!reading) {
        // Written and lost make up every byte produced.
        const QStringList words = last.split(QLatin1Char(' '));
        QCOMPARE(words.at(1).toLongLong() + words.at(4).toLongLong(), kStreamBytes(100));
    }
}

void TestGorvyLdsSim::refusesWhatCannotBePlayed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString empty = m_folder.filePath(QStringLiteral("empty.lds"));
    QFile(empty).open(QIODevice::WriteOnly);
    const QString missing = m_folder.filePath(QStringLiteral("missing.lds"));
    QTest::newRow("loop without replay") << QStringList{"--loop"} << 2 << "--loop needs --replay";
    QTest::newRow("replay with room options") << QStringList{"--replay", empty, "--garbage", "5"}
                                              << 2 << "--garbage does not apply to --replay";
    QTest::newRow("speed zero") << QStringList{"--speed", "0"} << 2
                                << "--speed expects a factor from 0.01 to 100, got '0'";
    QTest::newRow("speed not a number") << QStringList{"--speed", "fast"} << 2 << "--speed expects";
    QTest::newRow("missing recording")
        << QStringList{"--replay", missing} << 1 << "cannot read " + missing;
    QTest::newRow("empty recording")
        << QStringList{"--replay", empty} << 1 << empty + " holds no bytes";
}

void TestGorvyLdsSim::refusesWhatCannotBePlayed()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QProcess sim;
    QVERIFY(run(sim, arguments));
    QVERIFY(sim.waitForFinished(kWaitMs));
    QCOMPARE(sim.exitCode(), exitCode);
    const QString error = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(error.startsWith(QStringLiteral("gorvy-lds-sim: ") + message), qPrintable(error));
    QVERIFY(sim.readAllStandardOutput().isEmpty()); // no port was made
}

QTEST_GUILESS_MAIN(TestGorvyLdsSim)
#include "tst_gorvyldssim.moc"
