/*
 * Splits a listening address into host and port text by its form, then checks the port and the
 * host; the outputs are set only once both have passed.
 */
#include "web/httpaddress.h"

#include <climits>

namespace web {

bool parseHttpAddress(const QString &text, QHostAddress &address, quint16 &port, QString *error)
{
    auto fail = [error, &text](const QString &why) {
        if (error)
            *error = QStringLiteral("'%1' is not an address and port: %2").arg(text, why);
        return false;
    };
    QString host;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int end = text.indexOf(QLatin1String("]:"));
        if (end < 0)
            return fail(QStringLiteral("write [IPV6]:PORT"));
        // For "[::1]:8080", end is 4: the host is the 3 characters from 1, "::1", and the port
        // starts at 6, "8080".
        host = text.mid(1, end - 1);
        portText = text.mid(end + 2);
    } else if (!text.contains(QLatin1Char(':'))) {
        host = QStringLiteral("127.0.0.1");
        portText = text;
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        host = text.left(colon);
        portText = text.mid(colon + 1);
        // A second colon means an IPv6 address without brackets, whose last colon may be its own:
        // "::1:80" leaves "::1" here.
        if (host.contains(QLatin1Char(':')))
            return fail(QStringLiteral("an IPv6 address goes in brackets, [::1]:PORT"));
    }
    bool ok = false;
    // An empty port, as in "localhost:", fails here too.
    const uint number = portText.toUInt(&ok, 10);
    if (!ok || number > USHRT_MAX)
        return fail(QStringLiteral("the port is a number from 0 to 65535"));
    QHostAddress parsed;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        parsed = QHostAddress(QHostAddress::LocalHost);
    else if (!parsed.setAddress(host))
        return fail(QStringLiteral("'%1' is not a numeric address (or localhost)").arg(host));
    address = parsed;
    port = quint16(number);
    return true;
}

} // namespace web
