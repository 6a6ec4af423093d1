#pragma once

#include <QString>

class QHostAddress;

namespace web {

// The dashboard's access token and the file that keeps it. A token file holds
// one line of printable ASCII without blanks, at least kMinTokenChars long,
// in a regular file owned by the user running the server and readable by
// nobody else (mode 0600 or stricter); anything else is refused with the
// reason, never used. Stateless; every function is static.
class DashboardToken
{
public:
    // Reads the token kept in `path`. On failure returns false and says why.
    static bool load(const QString &path, QString &token, QString *error);
    // Reads the token in `path` or, when there is no such file, generates one
    // and writes it there (creating the folder, mode 0700, and the file,
    // mode 0600); `created` tells which.
    static bool loadOrCreate(const QString &path, QString &token, bool *created, QString *error);
    // The token a dashboard on `address` uses: the one in `tokenFile` when
    // given (on any address), none on loopback, otherwise the one in
    // defaultPath(), generated there on first start. `note` says which, for
    // the log; it never holds the token.
    static bool resolve(const QHostAddress &address, const QString &tokenFile, QString &token,
                        QString *note, QString *error);
    // A new random token: kTokenRandomBytes from the system's generator, base64url.
    static QString generate();
    // Where a token is generated when none is given: the user's data folder
    // of the running program (for zuhost ~/.local/share/zuhost/http-token).
    static QString defaultPath();
};

} // namespace web
