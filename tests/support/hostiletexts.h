#pragma once

#include <QChar>
#include <QString>
#include <QStringList>
#include <QVector>

// Texts a hostile module puts in its names and error texts, and a check for
// what of them reached the output: shared by the tests of everything that
// prints module-supplied text.
namespace zutest {

// What of `text` a terminal must not get raw, as U+XXXX: control characters
// (C0 but the line end, DEL, C1), line and paragraph separators, and format
// characters (bidirectional controls, zero-width spaces, tags) but the
// joiners ZWNJ and ZWJ.
inline QStringList controlCharacters(const QString &text)
{
    QStringList found;
    for (const uint c : text.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        const bool raw = (category == QChar::Other_Control && c != '\n') ||
                         category == QChar::Separator_Line ||
                         category == QChar::Separator_Paragraph ||
                         (category == QChar::Other_Format && c != 0x200C && c != 0x200D);
        if (raw)
            found << QStringLiteral("U+%1").arg(c, 4, 16, QLatin1Char('0'));
    }
    return found;
}

// Terminal commands (window title, clear screen, a C1 CSI), a carriage
// return that overwrites what was printed, a newline that forges a line of
// the listing, DEL, NUL, C1 NEL; and what reorders or hides text: a bidi
// override and isolate, a zero-width space, tag characters (beyond the
// BMP), a line separator.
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
        {"bidi override", QStringLiteral("Evil") + QChar(0x202E) + QStringLiteral("gnp.exe")},
        {"bidi isolate", QChar(0x2067) + QStringLiteral("Evil") + QChar(0x2069)},
        {"zero-width space", QStringLiteral("Ev") + QChar(0x200B) + QStringLiteral("il")},
        {"tag characters", QStringLiteral("Evil") + QString::fromUcs4(U"\U000E0041\U000E0042")},
        {"line separator", QStringLiteral("Evil") + QChar(0x2028) + QStringLiteral("Good")},
    };
}

} // namespace zutest
