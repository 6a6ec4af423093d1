#include "zuhost/stdinlines.h"

#include "interpreter/exitcode.h"
#include "zuhost/clientmode.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace zuhost {

namespace {

constexpr int kStdinChunkBytes = 4096;

} // namespace

StdinLines::StdinLines(LineHandler onLine, QObject *parent)
    : QObject(parent), m_onLine(std::move(onLine))
{
}

void StdinLines::start()
{
    if (m_notifier)
        return;
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinLines::readInput);
}

void StdinLines::readInput()
{
    char chunk[kStdinChunkBytes];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR)
        return; // the notifier fires again
    // Commands wait for their replies in a local event loop; no further
    // input is taken meanwhile, so commands run one after another.
    m_notifier->setEnabled(false);
    if (n <= 0) {
        // The end of the input: a last line without a newline still runs.
        const int exitCode = m_input.isEmpty() ? kGoOn : m_onLine(QString::fromUtf8(m_input));
        m_input.clear();
        QCoreApplication::exit(exitCode == kGoOn ? int(interpreter::kExitOk) : exitCode);
        return;
    }
    m_input.append(chunk, int(n));
    int end = 0;
    while ((end = m_input.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_input.left(end));
        m_input.remove(0, end + 1);
        const int exitCode = m_onLine(line);
        if (exitCode != kGoOn) {
            QCoreApplication::exit(exitCode);
            return;
        }
    }
    m_notifier->setEnabled(true);
}

} // namespace zuhost
