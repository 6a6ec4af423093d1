#include "fuzzcheck.h"

#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframedecoder.h"
#include "zutools/zuwire.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QVector>

#include <memory>

using motor::FrameDecoder;

namespace {

using namespace zu::wire;

// The framework's log lines ("refused stream", "refused message") would come
// once per input; only a fatal message is shown (Qt aborts after it anyway).
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// What a module built from the input answers.
struct Served
{
    QVector<KMRPacket> replies;
    QByteArray outControl;
};

// A fresh module, its motor component and its replies, fed `stream` in chunks
// of the given sizes (cycled), or whole when there are none.
Served serve(const QByteArray &stream, const QVector<int> &chunks)
{
    Served served;
    auto module = std::make_unique<GorvyModule>();
    QObject::connect(module.get(), &ModuleBaseAppKMR::packetSent,
                     [&served](const KMRPacket &packet) { served.replies.append(packet); });
    if (chunks.isEmpty()) {
        module->receiveData(stream);
    } else {
        for (int at = 0, i = 0; at < stream.size(); ++i) {
            const int n = qMin(chunks.at(i % chunks.size()), stream.size() - at);
            module->receiveData(stream.mid(at, n));
            at += n;
        }
    }
    const quint32 id = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    auto *motor = qobject_cast<GorvyMotorComponent *>(module->components.value(id));
    GORVY_FUZZ_CHECK(motor != nullptr);
    served.outControl = *motor->outControl.valuePtr;
    return served;
}

// The status a request must be answered with, worked out from the wire format
// and the motor component's three objects alone.
quint8 expectedStatus(const KMRPacket &request)
{
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    auto objectStatus = [motor](quint32 component, const QString &name, qint32 meta, bool write) {
        if (component != motor)
            return UnknownComponent;
        const bool input = name == QLatin1String("inControlA") || name == QLatin1String("inControlB");
        if (!input && name != QLatin1String("outControl"))
            return UnknownObject;
        if (meta != ObjectBase::Value)
            return Ok;
        return write == input ? Ok : (write ? NotWritable : NotReadable);
    };
    switch (request.type) {
    case Read: {
        ReadMessage m;
        return parseRead(request.body, m) ? objectStatus(m.componentId, m.objectName, m.meta, false)
                                          : Malformed;
    }
    case Write: {
        WriteMessage m;
        return parseWrite(request.body, m) ? objectStatus(m.componentId, m.objectName, m.meta, true)
                                           : Malformed;
    }
    case Describe:
    case Ping: {
        IdMessage m;
        return parseId(request.body, m) ? Ok : Malformed;
    }
    default:
        return Malformed;
    }
}

bool samePackets(const KMRPacket &x, const KMRPacket &y)
{
    return x.type == y.type && x.body == y.body;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The components are QObjects that expect an application object.
    static int argc = 1;
    static char name[] = "fuzz_hostprotocol";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = nullptr;
    if (!app) {
        qInstallMessageHandler(quietMessages);
        app = new QCoreApplication(argc, argv);
    }
    return 0;
}

// The module's side of the host protocol: any byte stream into receiveData,
// whole and in chunks; one well-formed Reply per complete message, under the
// request's id with the status its addressee calls for, and a motor frame that
// decodes whenever one was built.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray stream = gorvyfuzz::toByteArray(data, size);

    // The messages the stream holds, up to a size that makes it unreadable.
    QVector<KMRPacket> requests;
    bool fatal = false;
    {
        StreamDecoder decoder;
        decoder.append(stream);
        KMRPacket packet;
        for (;;) {
            const StreamDecoder::Result result = decoder.next(packet);
            // A Goodbye only tells the module why the host closes: no Reply.
            if (result == StreamDecoder::MessageReady) {
                if (packet.type != Goodbye)
                    requests.append(packet);
            }
            else {
                fatal = result == StreamDecoder::Fatal;
                break;
            }
        }
    }

    const Served whole = serve(stream, {});
    GORVY_FUZZ_CHECK(whole.replies.size() == requests.size());
    for (int i = 0; i < whole.replies.size(); ++i) {
        const KMRPacket &packet = whole.replies.at(i);
        GORVY_FUZZ_CHECK(packet.type == Reply);
        GORVY_FUZZ_CHECK(fits(packet));
        ReplyMessage reply;
        GORVY_FUZZ_CHECK(parseReply(packet.body, reply));
        GORVY_FUZZ_CHECK(reply.requestId == leadingRequestId(requests.at(i).body));
        // An answer too big for one message (only a stream of about the
        // message limit can write that much) is refused as too large, and
        // only a Read's.
        GORVY_FUZZ_CHECK(reply.status == expectedStatus(requests.at(i)) ||
                         (reply.status == TooLarge && requests.at(i).type == Read &&
                          stream.size() >= int(kMaxMessageSize / 4)));
        GORVY_FUZZ_CHECK(reply.result <= 1);
        if (requests.at(i).type == Describe && reply.status == Ok)
            GORVY_FUZZ_CHECK(QJsonDocument::fromJson(reply.data).isObject());
    }
    if (!whole.outControl.isEmpty()) {
        FrameDecoder decoder;
        GORVY_FUZZ_CHECK(decoder.feed(whole.outControl).size() == 1);
        GORVY_FUZZ_CHECK(decoder.framesDiscarded() == 0 && decoder.bytesSkipped() == 0);
    }

    // Chunk boundaries change nothing up to an unreadable size; behind one the
    // module starts a new stream with the next chunk, so it may serve more.
    const int first = size > 0 ? 1 + data[0] % 9 : 1;
    const Served chunked = serve(stream, {first, 1, 3, 7, 2, 64});
    GORVY_FUZZ_CHECK(chunked.replies.size() >= whole.replies.size());
    for (int i = 0; i < whole.replies.size(); ++i)
        GORVY_FUZZ_CHECK(samePackets(whole.replies.at(i), chunked.replies.at(i)));
    if (!fatal) {
        GORVY_FUZZ_CHECK(chunked.replies.size() == whole.replies.size());
        GORVY_FUZZ_CHECK(chunked.outControl == whole.outControl);
    }

    QCoreApplication::sendPostedEvents();
    return 0;
}
