#pragma once

#include "core/reply.h"
#include "core/valuecodec.h"
#include "core/vocabulary.h"
#include "interpreter/exitcode.h"
#include "zutools/moduledescription.h"
#include "zutools/valueformat.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

class QTextStream;

namespace interpreter {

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
    QString type;  // the request core's type name: float, int32, uint16, text, bytes
    QByteArray bytes;

    // COMPONENT.OBJECT, with [META] when that is not the value.
    QString target() const;
    // The request core's type of the value.
    core::ValueType valueType() const { return {kind, width, type}; }
};

// A request that was refused, by the module, by the request core (an
// unknown name, a value that does not parse) or by a drive's check, and why.
struct Refusal
{
    QString command;    // read, write, drive, list, describe, ping
    ValueReport target; // component and object addressed, when there are any
    core::Status status = core::Status::BadRequest;
    QString reason;  // the request core's reason (JSON)
    QString message; // the line a person reads
    interpreter::ExitCode exitCode = interpreter::kExitRefused;
};

// Prints what zuhost's commands and the module bring: as text lines for
// people (results to standard output, failures and greetings to standard
// error) or as one JSON object per line for programs (every result, event,
// refusal and error to standard output; greetings stay text on standard
// error). Quiet leaves out the greetings. Holds the streams, owns neither;
// a sink set with setSink() takes every line instead (the prompt prints them
// above the line being typed).
class ResultOutput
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

    ResultOutput(QTextStream &out, QTextStream &err, Format format = Format::Text,
                  bool quiet = false);

    void setSink(Sink sink) { m_sink = std::move(sink); }
    bool isJson() const { return m_format == Format::Json; }
    bool isQuiet() const { return m_quiet; }

    // Results. A request's line in JSON is the request core's result
    // (docs/api.md: status, type, value, text, frame) with zuhost's "kind"
    // and the place: component, componentId, object, meta.
    void value(const ValueReport &value);
    void written(const ValueReport &value);
    // "drove COMPONENT.OUTPUT = FRAME": the frame a drive read back.
    void drove(const ValueReport &value);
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
    void error(interpreter::ExitCode kind, const QString &message);
    // An error a request ended with (no reply in time, no module): in JSON
    // also its "status".
    void error(interpreter::ExitCode kind, const QString &message, core::Status status);

    // What a command cannot do for a place, though it goes on (watch of an
    // object it cannot read): "zuhost: MESSAGE" on standard error, also when
    // quiet; in JSON a "note" line with the place, the request core's
    // `status` and the message.
    void note(const ValueReport &place, core::Status status, const QString &message);
    // A line about zuhost itself ("zuhost: ..." on standard error), left out
    // when quiet.
    void log(const QString &message);
    // A failure outside a command (cannot listen, no module, the module's
    // malformed input): "zuhost: ..." on standard error also when quiet, an
    // error line in JSON.
    void problem(interpreter::ExitCode kind, const QString &message);

    // The request core's JSON annotator (core::setJsonAnnotator), which
    // these forward to: what a byte value says more in JSON (zuhost: a motor
    // frame as "frame": {"a", "b"}).
    using JsonAnnotator = core::JsonAnnotator;
    static void setJsonAnnotator(core::JsonAnnotator annotator);
    static QJsonObject jsonAnnotation(const QByteArray &bytes);

    // The JSON form of a value: its place and the request core's value
    // members (type, value in its natural JSON form, text, note, frame).
    static QJsonObject valueJson(const ValueReport &value);
    // The place members of a value: component, componentId, object, meta.
    static QJsonObject placeJson(const ValueReport &value);
    // A float as JSON: the shortest text that reads back as the float, as a
    // number; NaN and the infinities, which JSON has no numbers for, as text.
    static QJsonValue floatJson(float value);
    static QJsonObject componentJson(const zu::ModuleDescription::Component &component);
    static QJsonObject objectJson(const zu::ModuleDescription::Object &object);
    // The wire protocol's name of a reply status ("not writable"), "status N"
    // when unknown (watch's texts; JSON lines name the request core's).
    static QString statusName(quint8 status);
    // The name of a kind of failure in JSON ("usage", "no-module", ...).
    static QString failureName(interpreter::ExitCode kind);
    // A time as zuhost's text lines print it (watch, robots): local, to the
    // millisecond, with the offset from UTC: "2026-12-19 21:04:08.123 +0000".
    static QString timeText(const QDateTime &time);
    // A time in JSON lines: ISO 8601 with milliseconds and the UTC offset.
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

} // namespace interpreter
