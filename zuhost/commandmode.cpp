#include "zuhost/commandmode.h"

#include <QCoreApplication>

namespace zuhost {

CommandMode::CommandMode(const ClientOptions &options, const QStringList &words,
                         ClientLink &link, Console &console)
    : ClientMode(options, link, console), m_words(words)
{
}

int CommandMode::run()
{
    return runStoppingAtFailure(false, [this] {
        // The top level, between its waits: what came while no command ran
        // (the module's news, a lost module) is handled before the command.
        QCoreApplication::processEvents();
        return runLine(QString(), m_words);
    });
}

} // namespace zuhost
