// The prompt's completion: commands, then component and object names of the
// module's description and meta value names, by the word's place.
#include "interpreter/commandcompleter.h"
#include "interpreter/commandinterpreter.h"
#include "tests/support/hostiletexts.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QtTest>

using interpreter::CommandCompleter;
using interpreter::CommandInterpreter;

namespace {

// A small module for the tests to complete against. The order matters: candidates are expected in
// the order of the description, and the test of hostile names replaces component 1 and its object
// 0.
zu::ModuleDescription description()
{
    zu::ModuleDescription d;
    zu::ModuleDescription::Component motor;
    motor.id = 0x4AE59024;
    motor.name = QStringLiteral("gorvyMotorControl");
    for (const char *name : {"inControlA", "inControlB", "outControl"}) {
        zu::ModuleDescription::Object o;
        o.name = QLatin1String(name);
        motor.objects << o;
    }
    zu::ModuleDescription::Component lds;
    lds.id = 1;
    lds.name = QStringLiteral("gorvyLDSControl");
    zu::ModuleDescription::Object port;
    port.name = QStringLiteral("comport");
    lds.objects << port;
    d.components = {motor, lds};
    return d;
}

} // namespace

class TestCommandCompleter : public QObject
{
    Q_OBJECT

private slots:
    void candidates_data();
    void candidates();
    void hostileNamesAreOfferedQuoted_data();
    void hostileNamesAreOfferedQuoted();
};

void TestCommandCompleter::candidates_data()
{
    // "before" is the line up to the word, with its closing blank; "word" is the part being
    // completed. The number of words in "before" tells which kind of name belongs there.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("commands") << ""
                              << "" << QStringList{"list", "read",     "write", "drive",
                                                   "ping", "describe", "help",  "quit"};
    // Command names match in any case and are offered in lower case, while names of components and
    // objects have to match exactly, as the row with "inco" shows.
    QTest::newRow("command prefix, any case") << ""
                                              << "WR" << QStringList{"write"};
    QTest::newRow("component") << "read "
                               << "gorvy" << QStringList{"gorvyMotorControl", "gorvyLDSControl"};
    QTest::newRow("object of the named component")
        << "write gorvyMotorControl "
        << "inCo" << QStringList{"inControlA", "inControlB"};
    // The two blanks after the id are on purpose: they must not count as an empty word, which
    // would shift the object to the place of the meta value.
    QTest::newRow("object of a component by id") << "read 0x4AE59024  "
                                                 << "out" << QStringList{"outControl"};
    QTest::newRow("objects are case-sensitive") << "read gorvyMotorControl "
                                                << "inco" << QStringList{};
    QTest::newRow("no such component") << "read nope "
                                       << "" << QStringList{};
    QTest::newRow("meta of read") << "read gorvyMotorControl outControl "
                                  << "te"
                                  << QStringList{"text1", "text2", "text3", "text4", "textlist"};
    // The third argument of write is free text, so nothing is offered; the meta value comes one
    // place later than in read, after the value, as the next row shows.
    QTest::newRow("write's value is not completed") << "write gorvyMotorControl inControlA "
                                                    << "" << QStringList{};
    QTest::newRow("meta of write") << "write gorvyMotorControl inControlA 1 "
                                   << "ty" << QStringList{"typed1", "typed2", "typed3", "typed4"};
    QTest::newRow("help takes a command") << "help "
                                          << "de" << QStringList{"describe"};
    QTest::newRow("drive takes numbers only") << "drive "
                                              << "" << QStringList{};
    QTest::newRow("drive by its prefix") << ""
                                         << "dr" << QStringList{"drive"};
    QTest::newRow("ping takes nothing") << "ping "
                                        << "" << QStringList{};
    QTest::newRow("describe takes an object") << "describe gorvyLDSControl "
                                              << "" << QStringList{"comport"};
}

void TestCommandCompleter::candidates()
{
    QFETCH(QString, before);
    QFETCH(QString, word);
    QFETCH(QStringList, expected);
    // Compares the order too, not only which names are offered.
    QCOMPARE(CommandCompleter::candidates(description(), before, word), expected);
}

void TestCommandCompleter::hostileNamesAreOfferedQuoted_data()
{
    QTest::addColumn<QString>("name");
    for (const zutest::HostileText &hostile : zutest::hostileTexts())
        QTest::addRow("%s", hostile.what) << hostile.text;
}

// A module's names reach the line and the list of candidates quoted, with
// escapes; the quoted word reads back as the name, and completes on.
void TestCommandCompleter::hostileNamesAreOfferedQuoted()
{
    QFETCH(QString, name);
    // The same text becomes the name of a component and of its object, so both places are tested
    // with it.
    zu::ModuleDescription d = description();
    d.components[1].name = name;
    d.components[1].objects[0].name = name;
    const QString quoted = zu::valueformat::quote(name);

    const QStringList components = CommandCompleter::candidates(d, "read ", "");
    QCOMPARE(components, (QStringList{"gorvyMotorControl", quoted}));
    // The quoted name is now part of the line before the word. The completer has to undo the
    // quotes and escapes to find the component, or it would offer no object.
    const QStringList objects = CommandCompleter::candidates(d, "read " + quoted + " ", "");
    QCOMPARE(objects, QStringList{quoted});

    QStringList words;
    QString error;
    // Closes the circle: the words offered, put into a command line and split by the interpreter,
    // must give back the raw names. Otherwise a completed line would address something else.
    QVERIFY2(CommandInterpreter::splitWords("read " + components.at(1) + " " + objects.first(), words,
                                        &error),
             qPrintable(error));
    QCOMPARE(words, (QStringList{"read", name, name}));
}

// No application object is made: the tests call plain functions and need no event loop.
QTEST_APPLESS_MAIN(TestCommandCompleter)
#include "tst_commandcompleter.moc"
