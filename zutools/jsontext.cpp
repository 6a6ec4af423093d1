#include "zutools/jsontext.h"

#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVector>

namespace zu::json {

namespace {

// A key's text between its quotes, decoded (escapes and all) by the parser
// itself: a one-string array holds no object, so nothing of it is kept.
QString decodedKey(const QByteArray &raw)
{
    if (!raw.contains('\\'))
        return QString::fromUtf8(raw);
    const QJsonDocument document = QJsonDocument::fromJson("[\"" + raw + "\"]");
    return document.array().at(0).toString();
}

} // namespace

bool hasDuplicateKey(const QByteArray &text, QString *key)
{
    // One entry per open object or array: the keys of an object so far.
    struct Level
    {
        bool object = false;
        bool expectKey = false; // the next string of this object is a key
        QSet<QString> keys;
    };
    QVector<Level> levels;
    const char *data = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        switch (c) {
        case '{':
            levels.append(Level{true, true, {}});
            break;
        case '[':
            levels.append(Level{false, false, {}});
            break;
        case '}':
        case ']':
            if (!levels.isEmpty())
                levels.removeLast();
            break;
        case ',':
            if (!levels.isEmpty() && levels.last().object)
                levels.last().expectKey = true;
            break;
        case '"': {
            // A string: up to its closing quote, escapes skipped.
            int end = i + 1;
            while (end < size && data[end] != '"')
                end += data[end] == '\\' ? 2 : 1;
            if (!levels.isEmpty() && levels.last().object && levels.last().expectKey) {
                const QString name = decodedKey(text.mid(i + 1, qMin(end, size) - i - 1));
                Level &level = levels.last();
                level.expectKey = false;
                if (level.keys.contains(name)) {
                    if (key)
                        *key = name;
                    return true;
                }
                level.keys.insert(name);
            }
            i = end;
            break;
        }
        default:
            break;
        }
    }
    return false;
}

QString duplicateKeyText(const QString &key)
{
    return QStringLiteral("the key \"%1\" is given twice").arg(zu::valueformat::printable(key));
}

} // namespace zu::json
