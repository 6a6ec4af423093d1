/*
 * Judges a dashboard request by its headers and the configured token. checkRequest() tests the
 * host, then the token, then, for acting requests, the origin, and the first test that fails gives
 * the verdict. checkLiveUpgrade() leaves the token out, so the caller has to pass it to
 * tokenMatches() once it arrives. The checks change no state, so they can be called in any order.
 */
#include "web/dashboardaccess.h"

#include "web/dashboardconstants_p.h"

#include <QHostAddress>
#include <QUrl>

namespace web {

namespace {

const QString kBearer = QStringLiteral("Bearer ");

// The host part of a Host header value: "name:port", "[v6]:port" or "name".
QString hostPart(const QString &host)
{
    // "[::1]:8080" gives "::1". Without the closing bracket the result is empty, which
    // isLoopbackHost() does not accept.
    if (host.startsWith(QLatin1Char('['))) {
        const int end = host.indexOf(QLatin1Char(']'));
        return end < 0 ? QString() : host.mid(1, end - 1);
    }
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? host : host.left(colon);
}

} // namespace

DashboardAccess::DashboardAccess(const QString &token, bool loopback)
    : m_token(token), m_loopback(loopback)
{}

DashboardAccess::Verdict DashboardAccess::checkRequest(Kind kind, const QString &authorization,
                                                       const QString &origin,
                                                       const QString &host) const
{
    if (m_loopback && !host.isEmpty() && !isLoopbackHost(host))
        return ForeignHost;
    if (needsToken() && !tokenMatches(bearerToken(authorization)))
        return Unauthorized;
    // Reads skip this test, and so do requests without an Origin header.
    if (kind == Act && !origin.isEmpty() && !sameOrigin(origin, host))
        return ForeignOrigin;
    return Allowed;
}

DashboardAccess::Verdict DashboardAccess::checkLiveUpgrade(const QString &origin,
                                                           const QString &host) const
{
    if (m_loopback && !host.isEmpty() && !isLoopbackHost(host))
        return ForeignHost;
    if (!origin.isEmpty() && !sameOrigin(origin, host))
        return ForeignOrigin;
    return Allowed;
}

bool DashboardAccess::tokenMatches(const QString &presented) const
{
    // Compared as UTF-8 bytes; an empty configured token means that none is required, so anything
    // matches.
    const QByteArray expected = m_token.toUtf8();
    const QByteArray given = presented.toUtf8();
    if (expected.isEmpty())
        return true;
    // Constant time in the length of the expected token: every byte is
    // compared whatever the first difference, and a length mismatch only
    // shows in the result.
    unsigned difference = unsigned(expected.size() ^ given.size());
    // Bytes missing from a short token are read as 0 to stay in bounds. The size difference set
    // above keeps the result nonzero: sizes 4 and 6 start it at 2, even if the first four bytes
    // agree.
    for (int i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given.at(i) : char(0);
        difference |= unsigned(quint8(expected.at(i)) ^ quint8(g));
    }
    return difference == 0;
}

QString DashboardAccess::bearerToken(const QString &authorization)
{
    // The prefix includes its space, so "Bearer" alone yields an empty token.
    if (!authorization.startsWith(kBearer, Qt::CaseInsensitive))
        return QString();
    return authorization.mid(kBearer.size()).trimmed();
}

bool DashboardAccess::sameOrigin(const QString &origin, const QString &host)
{
    if (host.isEmpty())
        return false;
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    if (!url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return false;
    // The origin's authority as the browser wrote it, against the Host header
    // the same browser sent with it: both leave out a default port.
    const QString authority = origin.mid(url.scheme().size() + 3);
    return authority.compare(host, Qt::CaseInsensitive) == 0;
}

bool DashboardAccess::isLoopbackHost(const QString &host)
{
    const QString name = hostPart(host);
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(name) && address.isLoopback();
}

QString DashboardAccess::addressGroup(const QHostAddress &address)
{
    bool ipv4 = false;
    // Also converts an IPv4 address mapped into IPv6, so a peer has one key whichever way it
    // connects.
    const quint32 v4 = address.toIPv4Address(&ipv4);
    if (ipv4)
        return QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Clears the bytes after the prefix: for 64 bits those are 8 to 15. The division needs a
    // prefix of whole bytes.
    for (int i = dashboard::kAddressGroupIpv6Bits / 8; i < int(sizeof(bytes)); ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() +
           QStringLiteral("/%1").arg(dashboard::kAddressGroupIpv6Bits);
}

QString DashboardAccess::reason(Verdict verdict)
{
    switch (verdict) {
    case Allowed:
        return QStringLiteral("allowed");
    case Unauthorized:
        return QStringLiteral("no valid token");
    case ForeignOrigin:
        return QStringLiteral("request from another origin");
    case ForeignHost:
        return QStringLiteral("Host is not a loopback name");
    }
    // Reached only by a value outside the enum; having no default label lets compilers warn about
    // an unhandled verdict.
    return QString();
}

} // namespace web
