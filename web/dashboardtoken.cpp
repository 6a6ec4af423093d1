/*
 * Reads, creates and chooses the access token of the web server. resolve() picks the source:
 * load() for a given file, loadOrCreate() for the default path, or neither on loopback.
 * loadOrCreate() hands over to load() when something already sits at the path, so an existing file
 * passes the same checks by either way. The caller's token is written only on success, and nothing
 * is kept in memory between calls.
 */
#include "web/dashboardtoken.h"

#include "web/dashboardconstants_p.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Masked against a file's mode: 0640 & 0077 leaves 0040 and is refused, while 0600 and 0400 leave
// 0 and pass.
constexpr mode_t kOthersBits = 0077; // group and others

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool validToken(const QByteArray &token)
{
    if (token.size() < dashboard::kMinTokenChars)
        return false;
    for (const char c : token) {
        // Refuses blanks, control characters and bytes above ASCII on either kind of char: a byte
        // from 0x80 up is negative where char is signed, and greater than '~' where it is not.
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

} // namespace

bool DashboardToken::load(const QString &path, QString &token, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(error,
                    QStringLiteral("cannot open the token file %1: %2").arg(path, systemError()));
    struct stat info = {};
    // One byte over the limit, so that a read filling the buffer shows the file to be too long.
    QByteArray content(dashboard::kMaxTokenFileBytes + 1, Qt::Uninitialized);
    ssize_t got = -1;
    QString why;
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read. The read comes last in the chain and runs only when each check before it has passed.
    if (::fstat(fd, &info) != 0)
        why = systemError();
    else if (!S_ISREG(info.st_mode))
        why = QStringLiteral("not a regular file");
    else if (info.st_uid != ::geteuid())
        why = QStringLiteral("owned by another user");
    else if (info.st_mode & kOthersBits)
        why = QStringLiteral("readable or writable by others (chmod 600 %1)").arg(path);
    else if ((got = ::read(fd, content.data(), size_t(content.size()))) < 0)
        why = systemError();
    ::close(fd);
    if (!why.isEmpty())
        return fail(error, QStringLiteral("refusing the token file %1: %2").arg(path, why));
    if (got > dashboard::kMaxTokenFileBytes)
        return fail(error, QStringLiteral("refusing the token file %1: longer than %2 bytes")
                               .arg(path)
                               .arg(dashboard::kMaxTokenFileBytes));
    content.truncate(int(got));
    const int lineEnd = content.indexOf('\n');
    const QByteArray line = (lineEnd < 0 ? content : content.left(lineEnd)).trimmed();
    if (!validToken(line))
        return fail(error, QStringLiteral("refusing the token file %1: its first line is not a "
                                          "token (at least %2 printable characters, no blanks)")
                               .arg(path)
                               .arg(dashboard::kMinTokenChars));
    token = QString::fromLatin1(line);
    return true;
}

bool DashboardToken::loadOrCreate(const QString &path, QString &token, bool *created,
                                  QString *error)
{
    if (created)
        *created = false;
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    // lstat() does not follow links, so even a dangling link counts as present. Errors other than
    // ENOENT also go to load(), so that nothing is created while the state of the path is unclear.
    if (::lstat(name.constData(), &info) == 0 || errno != ENOENT)
        return load(path, token, error);

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("cannot create the folder %1 for the token").arg(folder));
    ::chmod(QFile::encodeName(folder).constData(), kFolderMode);

    const QString fresh = generate();
    // O_EXCL lets only one of several servers starting together create the file; the others get
    // EEXIST and read the token from that file.
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
        if (errno == EEXIST) // made at the same moment by another server
            return load(path, token, error);
        return fail(error,
                    QStringLiteral("cannot create the token file %1: %2").arg(path, systemError()));
    }
    const QByteArray line = fresh.toLatin1() + '\n';
    const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    // Taken before close() and unlink(), which may change errno.
    const QString why = written ? QString() : systemError();
    ::close(fd);
    // A partly written file must go, or the next start would find it and load it instead of
    // generating a token.
    if (!written) {
        ::unlink(name.constData());
        return fail(error, QStringLiteral("cannot write the token file %1: %2").arg(path, why));
    }
    token = fresh;
    if (created)
        *created = true;
    return true;
}

bool DashboardToken::resolve(const QHostAddress &address, const QString &tokenFile, QString &token,
                             QString *note, QString *error)
{
    QString found;
    QString said;
    if (!tokenFile.isEmpty()) {
        if (!load(tokenFile, found, error))
            return false;
        said = QStringLiteral("dashboard token read from %1").arg(tokenFile);
    } else if (!address.isLoopback()) {
        const QString path = defaultPath();
        bool created = false;
        if (!loadOrCreate(path, found, &created, error))
            return false;
        said = created ? QStringLiteral("dashboard token generated in %1").arg(path)
                       : QStringLiteral("dashboard token read from %1").arg(path);
    } else {
        said = QStringLiteral("dashboard on loopback without a token");
    }
    token = found;
    if (note)
        *note = said;
    return true;
}

QString DashboardToken::generate()
{
    // fillRange() works on whole 32-bit words, so the byte count is divided by 4; a count that is
    // not a multiple of 4 would be rounded down.
    QVector<quint32> words(dashboard::kTokenRandomBytes / int(sizeof(quint32)));
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char *>(words.constData()),
                           words.size() * int(sizeof(quint32)));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString DashboardToken::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/http-token");
}

} // namespace web
