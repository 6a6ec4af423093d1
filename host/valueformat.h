#pragma once

#include "moduledescription.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// How zuhost turns a value typed by the user into the bytes of a request and
// the bytes of a reply back into text, by the object's type code and the meta
// value addressed. Stateless; every function is static.
//
//  float   a decimal number, a leading + allowed (also nan, inf, -inf): 4 bytes
//          IEEE 754, little-endian;
//          printed as the shortest text that reads back as the same float
//  integer decimal or 0x-hexadecimal, `size` bytes little-endian (type codes 2, 3)
//  text    UTF-8 bytes; printed in double quotes with \" \\ \n \r \t \xNN escapes
//  bytes   hexadecimal digit pairs, blanks and ':' allowed between them;
//          printed as upper-case pairs, "(empty)" when there are none
//
// Meta value 0 and the typed slots 1 to 4 take the object's type; the texts
// 5 to 8 and the list 10 are text; the number 9 is a signed 32-bit integer;
// any other meta value selects nothing and is carried as bytes.
class ValueFormat
{
public:
    enum Kind {
        Float,
        SignedInteger,
        UnsignedInteger,
        Text,
        Bytes,
    };

    // The kind of meta value `meta` of `object`, and its width in bytes for
    // the integer and float kinds (0 otherwise).
    static Kind kindOf(const ModuleDescription::Object &object, qint32 meta, int *width = nullptr);
    // A short name of an object's value type: float, text, bytes, int32, uint16, ...
    static QString typeName(const ModuleDescription::Object &object);

    // Parses `text` as a value of `kind` and `width` bytes into `out`. On
    // failure returns false and says why in `error`.
    static bool parse(const QString &text, Kind kind, int width, QByteArray &out, QString *error);
    // Prints `bytes` as a value of `kind`; bytes that do not fit the kind
    // (a wrong length) are printed as hexadecimal with a note.
    static QString format(const QByteArray &bytes, Kind kind, int width);

    // Upper-case hexadecimal pairs separated by blanks, "(empty)" for none.
    static QString toHex(const QByteArray &bytes);
    static bool parseHex(const QString &text, QByteArray &out, QString *error);
    // A text in double quotes, with escapes that parseQuoted() reads back;
    // every control character (C0, DEL, C1) is escaped.
    static QString quote(const QString &text);
    // A text the module supplied (its name, a component's name or
    // description, an object's name, an error text) as zuhost prints it:
    // unchanged when it holds no control character, else quote()d, so that
    // it can neither drive the terminal nor forge a line, and can still be
    // typed back as a word of a command.
    static QString printable(const QString &text);

    // Whether `bytes` is exactly one motor command frame; its two values if so.
    static bool decodeMotorFrame(const QByteArray &bytes, float *a, float *b);
    // The shortest decimal text that reads back as `value`.
    static QString formatFloat(float value);

    // Meta values by number (any 32-bit integer) or by name, case-insensitive:
    // value, typed1..typed4, text1..text4, number, textlist.
    static bool parseMeta(const QString &text, qint32 &meta, QString *error);
    static QString metaName(qint32 meta);
};
