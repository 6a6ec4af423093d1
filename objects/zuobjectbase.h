#pragma once

#include "rawcodec.h"
#include "zutools/objectbase.h"
#include "zutools/valuecodec.h"

#include <QtEndian>
#include <type_traits>

// A typed value object (T = QByteArray, QString or float): its value in
// `storage`, reached through `valuePtr`, four typed slots carried by meta
// values 1 to 4, and the codec through which the host reads and writes all
// eleven meta values. The object belongs to the component that declares it.
//
// Meta value 0 is gated: readMeta encodes the value only when Readable is set,
// writeMeta stores it only when Writable is set. Meta values 1 to 10 are read
// and written whatever the flags say. readMeta of any meta value whose presence
// mark is not set appends nothing and returns false.
template <typename T>
class zuObjectBase : public virtual ObjectBase
{
public:
    explicit zuObjectBase(const T &initial = T())
        : storage(initial)
        , valuePtr(&storage)
    {
        fillDescription();
    }

    // Appends the encoding of meta value `index` to `out`; never clears it.
    bool readMeta(QByteArray &out, MetaValue index) override
    {
        if (!testExtFlag(index))
            return false;
        switch (index) {
        case Value:
            if (flags & Readable) {
                requestEvent();
                doRead(out, valuePtr);
            }
            return true;
        case Typed1:
        case Typed2:
        case Typed3:
        case Typed4:
            doRead(out, typedSlot(index));
            return false;
        case Text1:
        case Text2:
        case Text3:
        case Text4:
            out.append(textSlot(index).toUtf8());
            return true;
        case Number: {
            char bytes[sizeof(qint32)];
            qToLittleEndian(number, bytes);
            out.append(bytes, int(sizeof(bytes)));
            return true;
        }
        case TextList:
            out.append(textList.join(QLatin1Char(',')).toUtf8());
            return true;
        }
        return false;
    }

    // Decodes `in` into meta value `index` and marks it present; always true.
    // Texts are taken up to the payload's first zero byte. A Number payload
    // shorter than four bytes is completed with zero bytes.
    bool writeMeta(const QByteArray &in, MetaValue index) override
    {
        setExtFlag(index);
        switch (index) {
        case Value:
            if (flags & Writable) {
                if (doWrite(in, valuePtr))
                    changed = 1;
                receiveEvent();
                if (changed)
                    changeEvent();
            }
            break;
        case Typed1:
        case Typed2:
        case Typed3:
        case Typed4:
            doWrite(in, typedSlot(index));
            break;
        case Text1:
        case Text2:
        case Text3:
        case Text4:
            textSlot(index) = decodeText(in);
            break;
        case Number: {
            char bytes[sizeof(qint32)] = {};
            std::memcpy(bytes, in.constData(), size_t(qMin(in.size(), int(sizeof(bytes)))));
            number = qFromLittleEndian<qint32>(bytes);
            numberPositive = number > 0;
            break;
        }
        case TextList:
            textList = decodeText(in).split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
            break;
        }
        return true;
    }

    ~zuObjectBase() override = default;

    // The value's encoding without hooks, gates or presence marks (display only).
    bool peekValue(QByteArray &out) const override
    {
        if constexpr (std::is_same<T, float>::value)
            zu::rawEncode(out, *valuePtr, size);
        else
            zu::ValueCodec<T>::encode(out, *valuePtr);
        return true;
    }

    // Sets typeCode and size for T (the framework's choice, see ValueCodec).
    void fillDescription() { zu::ValueCodec<T>::describe(*this); }

    // Appends the encoding of *p.
    void doRead(QByteArray &out, const T *p)
    {
        if constexpr (std::is_same<T, float>::value)
            zu::rawEncode(out, *p, size);
        else
            zu::ValueCodec<T>::encode(out, *p);
    }

    // Stores the decoded payload in *p; for byte arrays and texts true when the
    // value changed, for floats the raw codec's comparison result.
    bool doWrite(const QByteArray &in, T *p)
    {
        if constexpr (std::is_same<T, float>::value)
            return zu::rawDecode(in, *p, size, typeCode);
        else
            return zu::ValueCodec<T>::decode(in, *p);
    }

    T storage;
    T *valuePtr;
    T typed1{};
    T typed2{};
    T typed3{};
    T typed4{};

private:
    static QString decodeText(const QByteArray &in)
    {
        const int end = in.indexOf('\0');
        return QString::fromUtf8(in.constData(), end < 0 ? in.size() : end);
    }

    T *typedSlot(MetaValue index)
    {
        T *typed[] = {&typed1, &typed2, &typed3, &typed4};
        return typed[index - Typed1];
    }

    QString &textSlot(MetaValue index)
    {
        QString *texts[] = {&text1, &text2, &text3, &text4};
        return *texts[index - Text1];
    }
};
