/*
 * Computes the completions of one word at the prompt. The text before the word is split into
 * words; their number is the word's position, and slotFor() maps the first word and that position
 * to the kind of name expected. The candidates of that kind come from the command table, the
 * module's description or the meta value names, and are then filtered by what has been typed.
 */
#include "interpreter/commandcompleter.h"

#include "interpreter/commandhelp.h"
#include "interpreter/commandinterpreter.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QRegularExpression>

namespace interpreter {

namespace {

// What the words after a command name are, by position.
enum class Slot {
    // Nothing to offer: a free value, or a command that takes no such word.
    None,
    Command,
    Component,
    Object,
    Meta,
};

// position counts the words before the one being completed, the command included, so 1 is the
// first word after the command. In `write COMPONENT OBJECT VALUE [META]` position 3 is the free
// value and gets None, which is why META is at 4 here and at 3 for read. The command must come in
// lower case.
Slot slotFor(const QString &command, int position)
{
    if (command == QLatin1String("help"))
        return position == 1 ? Slot::Command : Slot::None;
    if (command == QLatin1String("describe"))
        return position == 1 ? Slot::Component : position == 2 ? Slot::Object : Slot::None;
    if (command == QLatin1String("read"))
        return position == 1   ? Slot::Component
               : position == 2 ? Slot::Object
               : position == 3 ? Slot::Meta
                               : Slot::None;
    if (command == QLatin1String("write"))
        return position == 1   ? Slot::Component
               : position == 2 ? Slot::Object
               : position == 4 ? Slot::Meta
                               : Slot::None;
    return Slot::None;
}

} // namespace

QStringList CommandCompleter::candidates(const zu::ModuleDescription &description,
                                         const QString &textBefore, const QString &word)
{
    // A name offered quoted is read back as the command reads it; text
    // that does not split (a quote still open) is taken word by word.
    QStringList words;
    if (!CommandInterpreter::splitWords(textBefore, words, nullptr))
        words = textBefore.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // With `read gorvyMotorControl ` before the cursor there are two words, so position 2 asks for
    // an object.
    const Slot slot =
        words.isEmpty() ? Slot::Command : slotFor(words.first().toLower(), words.size());

    QStringList all;
    Qt::CaseSensitivity matching = Qt::CaseSensitive;
    switch (slot) {
    case Slot::None:
        break;
    case Slot::Command:
        all = CommandHelp::promptCommands();
        matching = Qt::CaseInsensitive;
        break;
    case Slot::Component:
        for (const zu::ModuleDescription::Component &component : description.components)
            all << zu::valueformat::printable(component.name);
        break;
    case Slot::Object:
        // Position 2 guarantees that words holds the component at index 1. An unknown component
        // simply yields no candidates.
        if (const zu::ModuleDescription::Component *component =
                description.findComponent(words.at(1))) {
            for (const zu::ModuleDescription::Object &object : component->objects)
                all << zu::valueformat::printable(object.name);
        }
        break;
    case Slot::Meta:
        for (int meta = 0; meta < ObjectBase::MetaValueCount; ++meta)
            all << zu::valueformat::metaName(meta).toLower();
        matching = Qt::CaseInsensitive;
        break;
    }
    QStringList matches;
    // Names are compared with their case, commands and meta names without; an empty word matches
    // every candidate.
    for (const QString &candidate : all) {
        if (candidate.startsWith(word, matching))
            matches << candidate;
    }
    return matches;
}

} // namespace interpreter
