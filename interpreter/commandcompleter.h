#pragma once

#include "zutools/moduledescription.h"

#include <QString>
#include <QStringList>

namespace interpreter {

// What the prompt offers for the word under the cursor: a command first,
// then by the command's words a component name, an object name of that
// component or a meta value name, taken from the module's description.
// Stateless.
class CommandCompleter
{
public:
    // The candidates that start with `word`, given the text typed before it.
    static QStringList candidates(const zu::ModuleDescription &description, const QString &textBefore,
                                  const QString &word);
};

} // namespace interpreter
