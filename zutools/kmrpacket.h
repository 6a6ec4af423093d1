#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QtGlobal>

// One message between module and host: its type byte and its body (the bytes
// after the type). The wire form adds the size field in front.
struct KMRPacket
{
    quint8 type = 0;
    QByteArray body;
};

Q_DECLARE_METATYPE(KMRPacket)
