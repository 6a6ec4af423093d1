/*
 * Holds the table of zuhost's commands and renders it as text. entries() is the single source:
 * find() looks a command up in it, promptCommands() and ownCommandLines() divide its names by
 * atPrompt, and overviewOf() and commandText() lay it out for the reader. The interpreter takes
 * its usage errors from the same entries, so a changed usage shows up there as well. The table
 * only describes commands; running them is done by CommandInterpreter::executeWords().
 */
#include "interpreter/commandhelp.h"

namespace interpreter {

namespace {

// The longest usage that still shares a line with its summary. `write COMPONENT OBJECT VALUE
// [META]` is exactly 35 characters and just fits.
constexpr int kUsageColumn = 35; // characters of usage before the summaries start

} // namespace

const QVector<CommandHelp::Entry> &CommandHelp::entries()
{
    // Built once, at the first call, and never changed, so the references and the pointers from
    // find() stay valid while the program runs. The order here is the order in the help and in the
    // completion. Each row gives name, usage, summary, details, example and atPrompt. Names must
    // be in lower case, since find() lowers only the word it is given. A row with atPrompt true
    // also needs a branch in executeWords(), which otherwise answers that the command is a command
    // line of its own.
    static const QVector<Entry> table{
        {QStringLiteral("list"), QStringLiteral("list"),
         QStringLiteral("the module's description: its components and objects"), QString(),
         QStringLiteral("list"), true},
        {QStringLiteral("read"), QStringLiteral("read COMPONENT OBJECT [META]"),
         QStringLiteral("read a meta value of an object, by default its value"),
         QStringLiteral("COMPONENT is a name or an id (decimal or 0x...), OBJECT an object's exact "
                        "name,\nMETA a number or one of value, typed1..typed4, text1..text4, "
                        "number, textlist."),
         QStringLiteral("read gorvyMotorControl outControl"), true},
        {QStringLiteral("write"), QStringLiteral("write COMPONENT OBJECT VALUE [META]"),
         QStringLiteral("write a meta value of an object, by default its value"),
         QStringLiteral("VALUE follows the object's type: a number for a float or an integer (a "
                        "leading + is\nallowed; nan, inf and -inf only with --allow-nonfinite), "
                        "text for a text, hexadecimal\ndigit pairs for a byte array. Quote a "
                        "value holding blanks or ';' as \"...\"."),
         QStringLiteral("write gorvyMotorControl inControlA 0.5"), true},
        {QStringLiteral("drive"), QStringLiteral("drive A B"),
         QStringLiteral("send the motor command (A, B) and check the frame it made"),
         QStringLiteral("Writes gorvyMotorControl's inControlA and inControlB so that the "
                        "component builds\nthe frame of exactly A and B, whatever it held "
                        "before, then reads outControl back\nand checks it. A and B are finite "
                        "numbers (never nan or inf)."),
         QStringLiteral("drive 0.5 0.25"), true},
        {QStringLiteral("ping"), QStringLiteral("ping"),
         QStringLiteral("check that the module answers; the round trip time"), QString(),
         QStringLiteral("ping"), true},
        {QStringLiteral("describe"), QStringLiteral("describe [COMPONENT [OBJECT]]"),
         QStringLiteral("one component or object of the description in full"),
         QStringLiteral("Without COMPONENT it prints the whole description, as list does."),
         QStringLiteral("describe gorvyMotorControl inControlA"), true},
        {QStringLiteral("help"), QStringLiteral("help [COMMAND]"),
         QStringLiteral("list the commands, or tell how one is used"), QString(),
         QStringLiteral("help write"), true},
        {QStringLiteral("quit"), QStringLiteral("quit"), QStringLiteral("end zuhost (also: exit)"),
         QString(), QStringLiteral("quit"), true},
        {QStringLiteral("watch"), QStringLiteral("watch COMPONENT [OBJECT ...] [--interval MS]"),
         QStringLiteral("each change of the objects, time-stamped, until stopped"),
         QStringLiteral("Changes come from the module's events and from reading the readable "
                        "objects every\nMS milliseconds (default 200, at least 10). Without "
                        "OBJECT: all of the component's\nobjects. A command line of its own: "
                        "zuhost watch ..."),
         QStringLiteral("zuhost watch gorvyMotorControl outControl --interval 50"), false},
        {QStringLiteral("serve"), QStringLiteral("serve"),
         QStringLiteral("the daemon: hold the module's connection for zuhost commands"),
         QStringLiteral("Listens for the module as zuhost does, and for zuhost commands on a "
                        "local control\nsocket; they then go through it. A command line of its "
                        "own: zuhost serve ..."),
         QStringLiteral("zuhost serve --port 8080"), false},
        {QStringLiteral("dashboard"), QStringLiteral("dashboard --mqtt URL --http ADDRESS:PORT"),
         QStringLiteral("the web dashboard of every robot behind an MQTT broker"),
         QStringLiteral("Shows every robot that publishes on the broker in a browser page, and "
                        "sends its\nrequests as commands. serve --http ADDRESS:PORT gives the "
                        "same page for the\ndaemon's own module. A command line of its own: "
                        "zuhost dashboard ..."),
         QStringLiteral("zuhost dashboard --mqtt mqtt://broker --http 127.0.0.1:8090"), false},
    };
    return table;
}

const CommandHelp::Entry *CommandHelp::find(const QString &name)
{
    const QString lower = name.toLower();
    // exit is an alias without a row, so it is understood here but missing from the overview and
    // from the names offered for completion.
    if (lower == QLatin1String("exit"))
        return find(QStringLiteral("quit"));
    for (const Entry &entry : entries()) {
        if (entry.name == lower)
            return &entry;
    }
    return nullptr;
}

// Names in table order. The completion offers these for a first word and after help, and help
// lists them when it is asked about an unknown command.
QStringList CommandHelp::promptCommands()
{
    QStringList names;
    for (const Entry &entry : entries()) {
        if (entry.atPrompt)
            names << entry.name;
    }
    return names;
}

// The rest of the table, which help names in a closing sentence because these commands cannot run
// at the prompt.
QStringList CommandHelp::ownCommandLines()
{
    QStringList names;
    for (const Entry &entry : entries()) {
        if (!entry.atPrompt)
            names << entry.name;
    }
    return names;
}

QString CommandHelp::overview()
{
    return overviewOf(false);
}

QString CommandHelp::promptOverview()
{
    return overviewOf(true);
}

// Both overviews come from this one loop, so they differ only in the rows they skip. Summaries
// start after 39 characters in either layout: two blanks, the 35 of the column and two more.
// `watch COMPONENT [OBJECT ...] [--interval MS]` has 44 characters, so its summary goes to the
// next line behind 35 blanks of padding.
QString CommandHelp::overviewOf(bool promptOnly)
{
    QString text;
    for (const Entry &entry : entries()) {
        if (promptOnly && !entry.atPrompt)
            continue;
        // A usage too long for the column puts its summary on a line of its own.
        if (entry.usage.size() > kUsageColumn)
            text += QStringLiteral("  %1\n  %2  %3\n")
                        .arg(entry.usage, QString(kUsageColumn, QLatin1Char(' ')), entry.summary);
        else
            text += QStringLiteral("  %1  %2\n")
                        .arg(entry.usage.leftJustified(kUsageColumn), entry.summary);
    }
    return text;
}

// Details are stored without a final line break, so it is added here, and a command without
// details gets no blank line. For ping the result is three lines: usage, summary and example.
QString CommandHelp::commandText(const Entry &entry)
{
    QString text = QStringLiteral("usage: %1\n%2\n").arg(entry.usage, entry.summary);
    if (!entry.details.isEmpty())
        text += entry.details + QLatin1Char('\n');
    text += QStringLiteral("example: %1\n").arg(entry.example);
    return text;
}

} // namespace interpreter
