#pragma once

#include "zuhost/clientmode.h"
#include "zuhost/zuhostoptions.h"

namespace zuhost {

class StdinLines;

// A session of commands without a prompt: the -c commands, or one command
// per line of standard input (a pipe), stopping at the first failure, the
// kind of which is the exit code. The module's listing greets it when this
// zuhost's module just joined.
class ScriptMode : public ClientMode
{
    Q_OBJECT

public:
    ScriptMode(const ClientOptions &options, const ScriptOptions &script, ClientLink &link,
               Console &console);
    ~ScriptMode() override;

    int run() override;

private:
    int runGiven();

    ScriptOptions m_script;
    StdinLines *m_input = nullptr;
};

} // namespace zuhost
