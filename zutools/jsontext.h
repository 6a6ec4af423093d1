#pragma once

#include <QByteArray>
#include <QString>

// Checks on JSON text from peers, before Qt's parser sees it.
namespace zu::json {

// Whether some object of the JSON text names one key twice (keys compared
// after their escapes are decoded); `key` gets the first such key. Only the
// structure is followed: text that is no JSON at all is left to the parser,
// which refuses it. Qt 5's parser keeps the memory of the first value of a
// key given twice when that value is an array or an object, so text from a
// peer is refused for it before it is parsed (JSON's names should be unique
// anyway).
bool hasDuplicateKey(const QByteArray &text, QString *key = nullptr);

// The refusal's words for such a key: the key given twice, quoted.
QString duplicateKeyText(const QString &key);

} // namespace zu::json
