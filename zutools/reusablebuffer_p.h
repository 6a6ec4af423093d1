#pragma once

#include "frameworkconstants.h"

#include <QByteArray>

namespace zu {

// Empties `buffer` for the next message and keeps its memory, so that filling
// it again allocates nothing: it is marked reserved, because resize(0) and
// remove() free the buffer of an array that is not. A buffer that grew beyond
// kMaxKeptBufferBytes is given back, and one that is shared (someone kept a
// copy of what it held) is left to that copy; either way a fresh one of
// kReusedBufferBytes follows.
inline void emptyForReuse(QByteArray &buffer)
{
    if (buffer.isDetached() && buffer.capacity() <= kMaxKeptBufferBytes) {
        buffer.reserve(buffer.capacity()); // only marks it reserved
        buffer.resize(0);
    } else {
        buffer = QByteArray();
    }
    if (buffer.capacity() < kReusedBufferBytes)
        buffer.reserve(kReusedBufferBytes);
}

} // namespace zu
