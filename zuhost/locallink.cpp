/*
 * Opens the module link either through a daemon's control socket or by listening on the port, and
 * keeps whichever was made. open() tries the daemon first unless the options rule it out, and goes
 * on to listen when none is found. After a successful open exactly one of m_client and m_server is
 * set, and the other methods choose their branch by testing which. Connecting blocks in
 * session::runToCompletion() until there is an answer or the wait is ended.
 */
#include "zuhost/locallink.h"

#include "control/controlclient.h"
#include "control/controlprotocol.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "session/modulelistener.h"
#include "session/runtocompletion.h"
#include "zuhost/zuhostoptions.h"

#include <memory>
#include <optional>

namespace zuhost {

namespace {

// A double, so that a wait of 1500 ms is reported as 1.5 s; integer division would cut it to 1.
constexpr double kMsPerSecond = 1000.0;

// Connects `client` to the daemon at `path`, waiting for its hello: one of
// the top level's waits.
control::ControlClient::ConnectResult connectClient(control::ControlClient &client,
                                                    const QString &path, QString *error)
{
    using Result = control::ControlClient::ConnectResult;
    auto why = std::make_shared<QString>(); // the callback may outlive the wait
    const std::optional<Result> result = session::runToCompletion<Result>(
        [&client, &path, why](const std::function<void(Result)> &done) {
            client.connectToDaemon(path, [why, done](Result connected, const QString &reason) {
                *why = reason;
                // The reason is stored before done(), because done() can end the wait and *why is
                // read right after it.
                done(connected);
            });
        });
    *error = result ? *why : QStringLiteral("told to end before the daemon at %1 answered").arg(path);
    // A wait ended without an answer counts as Failed, not NoDaemon, so open() gives up with
    // kExitDaemon instead of starting to listen.
    return result.value_or(Result::Failed);
}

// Names the zuhost daemon that holds a module port, as a zuhost command
// would find it: by connecting to its control socket for the port
// (`daemonSocket`, empty when there is none).
session::ModuleListener::HolderCheck daemonHolding(const QString &daemonSocket)
{
    // The path is captured by value, since the check is called after daemonHolding() has returned.
    // An empty result means that no daemon could be named as the holder.
    return [daemonSocket](const QString &where) -> QString {
        if (daemonSocket.isEmpty())
            return QString();
        control::ControlClient daemon;
        QString error;
        switch (connectClient(daemon, daemonSocket, &error)) {
        case control::ControlClient::ConnectResult::Connected:
            return QStringLiteral("cannot listen on %1: it is held by the zuhost daemon at %2 "
                                  "(use it without --standalone, or stop it)")
                .arg(where, daemonSocket);
        case control::ControlClient::ConnectResult::Failed:
            return QStringLiteral("cannot listen on %1: it is in use, and the zuhost daemon's "
                                  "control socket for the port does not serve this zuhost: %2")
                .arg(where, error);
        // Stale is no error here, unlike in open(): the check only looks for a daemon to name, and
        // a stale socket gives none.
        case control::ControlClient::ConnectResult::NoDaemon:
        case control::ControlClient::ConnectResult::Stale:
            break;
        }
        return QString();
    };
}

} // namespace

LocalLink::LocalLink() = default;

// Defined here, where ControlClient and ModuleListener are complete types; the header only
// declares them, and unique_ptr needs the full type to delete its object.
LocalLink::~LocalLink() = default;

std::unique_ptr<LocalLink> LocalLink::open(const ConnectionOptions &options,
                                           interpreter::ResultOutput &printer, int *exitCode)
{
    // Plain new, because make_unique cannot reach the private constructor.
    std::unique_ptr<LocalLink> opened(new LocalLink);
    // Without a control path, port 0 gives nothing to look a socket up by, so zuhost listens at
    // once. A given control path is tried even with port 0, and --standalone overrules both.
    const bool lookForDaemon =
        !options.standalone && (!options.controlPath.isEmpty() || options.port != 0);
    // A given control path wins over the socket found for the port. An empty path, from either
    // branch, skips the daemon and leads to listening.
    const QString path = !lookForDaemon                   ? QString()
                         : !options.controlPath.isEmpty() ? options.controlPath
                                                          : control::findSocket(options.port);
    if (!path.isEmpty()) {
        opened->m_client = std::make_unique<control::ControlClient>();
        QString error;
        switch (connectClient(*opened->m_client, path, &error)) {
        case control::ControlClient::ConnectResult::Connected:
            // Passed on as the link's own signal, so users of ClientLink need not know about the
            // client. The receiver is the heap object, which stays in place when the unique_ptr is
            // returned.
            connect(opened->m_client.get(), &control::ControlClient::daemonLost, opened.get(),
                    &ClientLink::daemonLost);
            return opened;
        case control::ControlClient::ConnectResult::NoDaemon:
            // Only a socket zuhost found by itself may give way to listening. With a path the user
            // named, NoDaemon falls through and is reported as an error.
            if (options.controlPath.isEmpty())
                break; // the daemon went as it was found: listen instead
            [[fallthrough]];
        case control::ControlClient::ConnectResult::Stale:
        case control::ControlClient::ConnectResult::Failed:
            printer.problem(interpreter::kExitDaemon, error);
            *exitCode = interpreter::kExitDaemon;
            return nullptr;
        }
        // The unused client must go: link() and the other methods test m_client first and would
        // otherwise pass over the listener.
        opened->m_client.reset();
    }

    opened->m_server = std::make_unique<session::ModuleListener>();
    // The socket is looked up by port again for the failure message, because with --standalone the
    // search above was skipped although a daemon may hold the port.
    if (!opened->m_server->listen(options.listenAddress, options.port)) {
        // Who holds the port: the daemon whose socket zuhost would use, if one.
        printer.problem(interpreter::kExitNoModule,
                        opened->m_server->listenFailure(
                            daemonHolding(control::findSocket(options.port))));
        *exitCode = interpreter::kExitNoModule;
        return nullptr;
    }
    // Address and port are read back from the listener, as the options may hold port 0.
    printer.log(QStringLiteral("listening on %1:%2, waiting for a module")
                    .arg(opened->m_server->serverAddress().toString())
                    .arg(opened->m_server->serverPort()));
    return opened;
}

// Valid only on an object that open() returned, and only as long as that object lives.
session::ModuleLink &LocalLink::link()
{
    if (m_client)
        return *m_client;
    return *m_server;
}

int LocalLink::reportNoModule(interpreter::ResultOutput &printer, int waitTimeoutMs) const
{
    // A lost daemon is told apart from a missing module: it has its own message and exit code, and
    // the timeout is not mentioned.
    if (m_client && !m_client->isConnected()) {
        printer.problem(interpreter::kExitDaemon,
                        QStringLiteral("the daemon at %1 went away").arg(m_client->path()));
        return interpreter::kExitDaemon;
    }
    const QString where = m_client ? QStringLiteral("the daemon at %1").arg(m_client->path())
                                   : QStringLiteral("%1:%2")
                                         .arg(m_server->serverAddress().toString())
                                         .arg(m_server->serverPort());
    printer.problem(interpreter::kExitNoModule,
                    QStringLiteral("no module connected within %1 s on %2")
                        .arg(QString::number(waitTimeoutMs / kMsPerSecond), where));
    return interpreter::kExitNoModule;
}

// Empty means that zuhost listens itself; ScriptMode and PromptMode test for this to tell the two
// kinds of link apart.
QString LocalLink::daemonPath() const
{
    return m_client ? m_client->path() : QString();
}

void LocalLink::finish()
{
    // In order, so that the module comes back at once for the next host.
    if (!m_server)
        return;
    m_server->disconnectModule();
}

} // namespace zuhost
