#pragma once

#include "zuhost/clientmode.h"

namespace zuhost {

// `zuhost COMMAND WORD...`: one command, which prints its result only.
class CommandMode : public ClientMode
{
    Q_OBJECT

public:
    CommandMode(const ClientOptions &options, const QStringList &words, ClientLink &link,
                Console &console);

    int run() override;

private:
    QStringList m_words;
};

} // namespace zuhost
