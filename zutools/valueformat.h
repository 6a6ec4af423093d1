#pragma once

#include "moduledescription.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace zu {

// How a value's bytes are shown as text, and how a text typed by a user
// becomes the bytes of a request, by the object's type code and the meta
// value addressed. One formatter for every front-end: the module window and
// the host tool show the same value the same way. Stateless but for the
// process-wide annotator below.
//
//  float   a decimal number (also nan, inf, -inf): 4 bytes IEEE 754, little-endian;
//          printed as the shortest text that reads back as the same float
//  integer decimal or 0x-hexadecimal, `size` bytes little-endian (type codes 2, 3)
//  text    UTF-8 bytes; printed in double quotes with \" \\ \n \r \t \xNN \uNNNN
//          \UNNNNNNNN escapes (see quote())
//  bytes   hexadecimal digit pairs, blanks and ':' allowed between them;
//          printed as upper-case pairs, "(empty)" when there are none, and
//          followed by what the annotator says about them, if anything
//
// Meta value 0 and the typed slots 1 to 4 take the object's type; the texts
// 5 to 8 and the list 10 are text; the number 9 is a signed 32-bit integer;
// any other meta value selects nothing and is carried as bytes.
namespace valueformat {

enum Kind {
    Float,
    SignedInteger,
    UnsignedInteger,
    Text,
    Bytes,
};

// Says what a byte value means, for example "motor frame: A 0.5, B 0.25", or
// returns an empty text for bytes it does not know.
using Annotator = std::function<QString(const QByteArray &bytes)>;
// Installs the annotator that format() asks about every byte value (none by
// default; an empty function removes it). A program installs it once at its
// start, before any value is formatted; the framework knows no component's
// byte formats itself.
void setAnnotator(Annotator annotator);

// The kind of meta value `meta` of an object of type code `typeCode` and
// `size` bytes, and its width in bytes for the integer and float kinds (0
// otherwise).
Kind kindOf(quint8 typeCode, quint16 size, qint32 meta, int *width = nullptr);
Kind kindOf(const ModuleDescription::Object &object, qint32 meta, int *width = nullptr);
// A short name of an object's value type: float, text, bytes, int32, uint16, ...
QString typeName(quint8 typeCode, quint16 size);
QString typeName(const ModuleDescription::Object &object);
// The name of the type of meta value `meta` of an object: the object's own
// for the value and the typed slots, text, int32 or bytes for the others.
QString typeName(const ModuleDescription::Object &object, qint32 meta);
// What a host may do with an object of these flags: "readable", "writable",
// "readable, writable" or "neither readable nor writable".
QString accessName(quint8 flags);
// A component id as 0x and eight upper-case hexadecimal digits: 0x4AE59024.
QString idText(quint32 id);

// Parses `text` as a value of `kind` and `width` bytes into `out`. On
// failure returns false and says why in `error`.
bool parse(const QString &text, Kind kind, int width, QByteArray &out, QString *error);
// Prints `bytes` as a value of `kind`; bytes that do not fit the kind
// (a wrong length) are printed as hexadecimal with a note.
QString format(const QByteArray &bytes, Kind kind, int width);
// Prints the value (meta value 0) of an object of this type code and size.
QString formatValue(const QByteArray &bytes, quint8 typeCode, quint16 size);

// The integer of 1 to 8 little-endian bytes, as unsigned or sign-extended.
quint64 unsignedFromLittleEndian(const QByteArray &bytes);
qint64 signedFromLittleEndian(const QByteArray &bytes);

// Upper-case hexadecimal pairs separated by blanks, "(empty)" for none.
QString toHex(const QByteArray &bytes);
bool parseHex(const QString &text, QByteArray &out, QString *error);
// Whether a code point must not reach a terminal, a log or a window line as
// it is: a control character (C0, DEL, C1), a line or paragraph separator,
// or a format character, which can reorder text (the bidirectional
// embeddings, overrides, isolates and marks) or hide it (zero-width spaces,
// tags); the joiners ZWNJ and ZWJ, which only shape words and emoji, are
// kept.
bool needsEscape(char32_t codePoint);

// A text in double quotes, with escapes that a zuhost command word reads
// back: \" \\ \n \r \t, and every code point needsEscape() names as \xNN
// (up to U+00FF), \uNNNN (up to U+FFFF) or \UNNNNNNNN.
QString quote(const QString &text);

// A module-supplied text (a name, a description, an error) for a terminal:
// unchanged when it holds no code point that needsEscape(), else quote()d,
// so that it can neither drive the terminal, reorder or hide what is shown
// nor forge a line, and can still be typed back as a word of a command.
QString printable(const QString &text);

// A JSON text with every code point that needsEscape() written as JSON's
// \uNNNN escapes (a pair of them beyond U+FFFF): the same JSON value when
// parsed, and nothing raw that a terminal acts on (QJsonDocument leaves
// DEL, C1 and the format characters raw). Such code points are found in
// JSON strings only.
QString jsonPrintable(const QString &json);

// The shortest decimal text that reads back as `value`.
QString formatFloat(float value);

// Meta values by number (any 32-bit integer) or by name, case-insensitive:
// value, typed1..typed4, text1..text4, number, textlist.
bool parseMeta(const QString &text, qint32 &meta, QString *error);
QString metaName(qint32 meta);

} // namespace valueformat
} // namespace zu
