#pragma once

#include "zutools/moduledescription.h"
#include "zutools/valueformat.h"
#include "host/zuhostoptions.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

class QTextStream;

namespace host {

// One value as zuhost reports it: where it lives, how it is typed, its bytes.
// A plain value.
struct ValueReport
{
    QString component; // the component's name, or its id as 0x... when unknown
    quint32 componentId = 0;
    QString object;
    qint32 meta = 0; // the meta value number; 0 is the value itself
    zu::valueformat::Kind kind = zu::valueformat::Bytes;
    int width = 0; // bytes of a float or an integer
    QString type;  // float, int32, uint16, text, bytes, ...
    QByteArray bytes;

    // COMPONENT.OBJECT, with [META] when that is not the value.
    QString target() const;
};

// What the module refused, and why: the request and the reply's status.
struct Refusal
{
    QString command;    // read, write, list, describe, ping
    ValueReport target; // component and object addressed, when there are any
    quint8 status = 0;
    QString message; // the line a person reads
};

// Prints what zuhost's commands and the module bring: as text lines for
// people (results to standard output, failures and greetings to standard
// error) or as one JSON object per line for programs (every result, event,
// refusal and error to standard output; greetings stay text on standard
// error). Quiet leaves out the greetings. Holds the streams, owns neither;
// a sink set with setSink() takes every line instead (the prompt prints them
// above the line being typed).
class ResultPrinter
{
public:
    enum class Format {
        Text,
        Json,
    };
    enum class Channel {
        Out, // standard output
        Err, // standard error
    };
    using Sink = std::function<void(Channel channel, const QString &line)>;

    ResultPrinter(QTextStream &out, QTextStream &err, Format format = Format::Text,
                  bool quiet = false);

    void setSink(Sink sink) { m_sink = std::move(sink); }
    bool isJson() const { return m_format == Format::Json; }
    bool isQuiet() const { return m_quiet; }

    // Results.
    void value(const ValueReport &value);
    void written(const ValueReport &value);
    void pong(const QString &moduleName, qint64 roundTripNs);
    // The listing; `moduleName` stands in where the description names none.
    void description(const zu::ModuleDescription &description, const QString &moduleName);
    void component(const zu::ModuleDescription::Component &component);
    void object(const zu::ModuleDescription::Component &component,
                const zu::ModuleDescription::Object &object);
    void help(const QString &text);

    // What the module did by itself: an event, or a change seen by watch
    // (`source` "event" or "read"), with the time it was seen.
    void event(const ValueReport &value, const QDateTime &time);
    void change(const ValueReport &value, const QDateTime &time, const QString &source);
    void moduleConnected(const QString &moduleName, const QString &peer);
    void moduleLost(const QString &reason);

    // Failures: a refusal by the module, or any other failure by its kind.
    void refused(const Refusal &refusal);
    void error(ZuhostOptions::ExitCode kind, const QString &message);

    // A line about zuhost itself ("zuhost: ..." on standard error), left out
    // when quiet.
    void log(const QString &message);
    // A failure outside a command (cannot listen, no module, the module's
    // malformed input): "zuhost: ..." on standard error also when quiet, an
    // error line in JSON.
    void problem(ZuhostOptions::ExitCode kind, const QString &message);

    // Says more about a byte value in JSON, as members to add (zuhost: a
    // motor frame as "frame": {"a", "b"}), or nothing for bytes it does not
    // know. Installed once by the program, before anything is printed; the
    // host library knows no component's byte formats.
    using JsonAnnotator = std::function<QJsonObject(const QByteArray &bytes)>;
    static void setJsonAnnotator(JsonAnnotator annotator);
    // What the installed annotator says about `bytes`; empty when none is or it knows nothing.
    static QJsonObject jsonAnnotation(const QByteArray &bytes);

    // The JSON form of a value: its place, type and the value in its natural
    // JSON form (number, string, hexadecimal string for bytes, with what the
    // annotator adds).
    static QJsonObject valueJson(const ValueReport &value);
    // A float as JSON: the shortest text that reads back as the float, as a
    // number; NaN and the infinities, which JSON has no numbers for, as text.
    static QJsonValue floatJson(float value);
    static QJsonObject componentJson(const zu::ModuleDescription::Component &component);
    static QJsonObject objectJson(const zu::ModuleDescription::Object &object);
    // The protocol's name of a reply status ("not writable"), "status N" when unknown.
    static QString statusName(quint8 status);
    // The name of a kind of failure in JSON ("usage", "no-module", ...).
    static QString failureName(ZuhostOptions::ExitCode kind);
    // A time as zuhost prints it: local, to the millisecond.
    static QString timeText(const QDateTime &time);
    static QString timeJson(const QDateTime &time);

private:
    void valueResult(const QString &kind, const QString &prefix, const ValueReport &value);
    void emitLine(Channel channel, const QString &line);
    void emitJson(const QJsonObject &object);
    QString objectLine(const zu::ModuleDescription::Object &object) const;

    QTextStream &m_out;
    QTextStream &m_err;
    Format m_format;
    bool m_quiet;
    Sink m_sink;
};

} // namespace host
