#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

namespace web {

// Where a dashboard listens, as a command line gives it (--http,
// --http-token-file). A plain value, parsed without the HTTP server's
// library, so that a command line is checked without loading it.
struct HttpOptions
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;
    QString tokenFile; // empty: none on loopback, else generated
};

// Parses "ADDRESS:PORT", "[IPV6]:PORT", "localhost:PORT" or a bare "PORT"
// (loopback). On failure returns false and says why.
bool parseHttpAddress(const QString &text, QHostAddress &address, quint16 &port, QString *error);

} // namespace web
