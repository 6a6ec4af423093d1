#include "history/historysettings.h"

#include <QUrl>
#include <QUrlQuery>

namespace history {

namespace {
const QString kPostgresScheme = QStringLiteral("postgresql");
const QString kPostgresShortScheme = QStringLiteral("postgres");
constexpr int kMaxPort = 65535;
} // namespace

QString DatabaseLocation::driverName() const
{
    return backend == Backend::Postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
}

QString DatabaseLocation::display() const
{
    if (backend == Backend::Sqlite)
        return path;
    QUrl url;
    url.setScheme(kPostgresScheme);
    url.setUserName(user);
    if (host.startsWith(QLatin1Char('/'))) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("host"), host);
        url.setQuery(query);
        url.setHost(QString());
    } else {
        url.setHost(host);
    }
    url.setPort(port);
    url.setPath(QLatin1Char('/') + database);
    return url.toString();
}

bool parseLocation(const QString &text, DatabaseLocation *location, QString *reason)
{
    *location = DatabaseLocation();
    if (text.isEmpty()) {
        *reason = QStringLiteral("no database path or URL given");
        return false;
    }
    const bool postgres = text.startsWith(kPostgresScheme + QStringLiteral("://")) ||
                          text.startsWith(kPostgresShortScheme + QStringLiteral("://"));
    if (!postgres) {
        location->backend = DatabaseLocation::Backend::Sqlite;
        location->path = text;
        return true;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        // QUrl's own error text repeats the whole URL, password included.
        *reason = QStringLiteral("not a valid URL (postgresql://USER@HOST:PORT/DBNAME)");
        return false;
    }
    location->backend = DatabaseLocation::Backend::Postgres;
    location->host = url.host();
    location->port = url.port(-1);
    location->user = url.userName();
    location->password = url.password();
    location->database = url.path().mid(1);
    const QUrlQuery query(url);
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (item.first == QStringLiteral("host")) {
            location->host = item.second;
        } else {
            *reason = QStringLiteral("unknown URL parameter '%1' (known: host)").arg(item.first);
            return false;
        }
    }
    if (location->database.isEmpty() || location->database.contains(QLatin1Char('/'))) {
        *reason = QStringLiteral("the URL names no database (postgresql://USER@HOST:PORT/DBNAME)");
        return false;
    }
    if (location->port == 0 || location->port > kMaxPort) {
        *reason = QStringLiteral("not a valid port");
        return false;
    }
    return true;
}

} // namespace history
