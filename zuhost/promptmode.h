#pragma once

#include "zuhost/clientmode.h"

#include <memory>

namespace interpreter {
class LineEditor;
}

namespace zuhost {

class StdinLines;

// The prompt at a terminal: line editing, history and completion when
// standard output is a terminal too (plain lines otherwise); it goes on
// after failures, prints events, and waits for a lost module to come back.
// Owns the line editor.
class PromptMode : public ClientMode
{
    Q_OBJECT

public:
    PromptMode(const ClientOptions &options, ClientLink &link, Console &console);
    ~PromptMode() override;

    int run() override;

private:
    void startInput();
    static QString historyPath();

    std::unique_ptr<interpreter::LineEditor> m_editor;
    StdinLines *m_lines = nullptr; // without line editing
    bool m_inputStarted = false;
};

} // namespace zuhost
