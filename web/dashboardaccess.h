#pragma once

#include <QString>

class QHostAddress;

namespace web {

// Who may use the dashboard: the token check and the origin and host checks
// of every API request and of the live channel. A plain value made from the
// server's settings.
//
//  - Token: when the dashboard has one, every API request carries it as
//    "Authorization: Bearer TOKEN" and the live channel's first message
//    carries it; without it the request is "unauthorized". Compared in
//    constant time.
//  - Origin: a request that acts (submit) or opens the live channel and comes
//    with an Origin header must come from the page's own origin: the Origin's
//    host and port equal the Host header. Browsers always send Origin on such
//    requests, so another site open in the same browser is refused; clients
//    other than browsers send none and are judged by the token alone.
//  - Host: a dashboard on a loopback address answers only requests whose Host
//    header names a loopback address or "localhost", so that a page of
//    another site whose name was pointed at 127.0.0.1 (DNS rebinding) cannot
//    reach it as its own origin.
//  - Peer address: the per-address limits of the server count each peer
//    under addressGroup().
class DashboardAccess
{
public:
    enum Verdict {
        Allowed,
        Unauthorized, // no token or a wrong one
        ForeignOrigin,
        ForeignHost,
    };

    enum Kind {
        Read, // GET of the API
        Act,  // submit, and opening the live channel
    };

    DashboardAccess() = default;
    DashboardAccess(const QString &token, bool loopback);

    bool needsToken() const { return !m_token.isEmpty(); }

    // `authorization`, `origin` and `host` are the request's headers, empty
    // when absent.
    Verdict checkRequest(Kind kind, const QString &authorization, const QString &origin,
                         const QString &host) const;
    // The live channel: origin and host at the upgrade, the token later.
    Verdict checkLiveUpgrade(const QString &origin, const QString &host) const;
    bool tokenMatches(const QString &presented) const;

    // The token of "Bearer TOKEN", or an empty string.
    static QString bearerToken(const QString &authorization);
    // Whether `origin` ("http://host:port") names the same host and port as
    // the Host header `host`.
    static bool sameOrigin(const QString &origin, const QString &host);
    // Whether the Host header names a loopback address or localhost.
    static bool isLoopbackHost(const QString &host);

    // The name a per-address limit counts a peer under: an IPv4 address as it
    // is (also one mapped into IPv6), an IPv6 address by its /64 prefix,
    // which one site or machine usually holds whole ("2001:db8::/64").
    static QString addressGroup(const QHostAddress &address);

    // A short word for a refusal, for the log and the reply.
    static QString reason(Verdict verdict);

private:
    QString m_token;
    bool m_loopback = true;
};

} // namespace web
