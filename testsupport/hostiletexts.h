#pragma once

#include <QChar>
#include <QString>
#include <QStringList>
#include <QVector>

// Texts a hostile module puts in its names and error texts, and a check for
// what of them reached the output: shared by the tests of everything that
// prints module-supplied text.
namespace zutest {

// The control characters (C0 but the line ends, DEL, C1) in `text`, as hex.
inline QStringList controlCharacters(const QString &text)
{
    QStringList found;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n'))
            found << QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return found;
}

// Terminal commands (window title, clear screen, a C1 CSI), a carriage
// return that overwrites what was printed, a newline that forges a line of
// the listing, DEL, NUL, C1 NEL.
struct HostileText
{
    const char *what;
    QString text;
};

inline QVector<HostileText> hostileTexts()
{
    return {
        {"window title", QStringLiteral("Evil\x1b]0;owned\x07")},
        {"clear screen", QStringLiteral("\x1b[2JEvil")},
        {"carriage return", QStringLiteral("Evil\rGood")},
        {"forged line", QStringLiteral("Evil\nmodule Forged, protocol 1, 9 components")},
        {"DEL", QStringLiteral("Ev\x7fil")},
        {"C1 CSI", QStringLiteral("Evil") + QChar(0x9B) + QStringLiteral("31m")},
        {"C1 NEL", QStringLiteral("Evil") + QChar(0x85) + QStringLiteral("Good")},
        {"NUL", QStringLiteral("Ev") + QChar(0) + QStringLiteral("il")},
    };
}

} // namespace zutest
