#include "fuzzcheck.h"

#include "control/controlprotocol.h"

#include <QJsonDocument>

// What a client of the daemon's control socket may send, the way the daemon
// reads it: cut into lines in pieces of any size, each line a message or
// refused with a reason, each request read or refused with a reason. A
// request read is sent on as the daemon's client would encode it, and that
// reads back as the same request; so is each command read, with its
// options. A line of no end stops the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gorvyfuzz::InputReader input(data, size);
    const int piece = 1 + input.u8() % 64;
    const QByteArray stream = input.rest();

    control::LineReader reader;
    for (int at = 0; at < stream.size() || at == 0; at += piece) {
        reader.append(stream.mid(at, piece));
        for (;;) {
            QJsonObject message;
            QString error;
            const control::LineReader::Result result = reader.next(message, &error);
            if (result == control::LineReader::NeedMore)
                break;
            if (result == control::LineReader::TooLong)
                return 0;
            if (result == control::LineReader::Invalid) {
                GORVY_FUZZ_CHECK(!error.isEmpty());
                continue;
            }
            quint64 id = 0;
            if (control::typeOf(message) == control::kCommand) {
                core::Command command;
                core::RunOptions options;
                if (!control::commandFromJson(message, id, command, options, &error)) {
                    GORVY_FUZZ_CHECK(!error.isEmpty());
                    continue;
                }
                control::LineReader again;
                again.append(control::encode(control::commandJson(id, command, options)));
                QJsonObject encoded;
                GORVY_FUZZ_CHECK(again.next(encoded, &error) == control::LineReader::Message);
                quint64 backId = 0;
                core::Command back;
                core::RunOptions backOptions;
                GORVY_FUZZ_CHECK(
                    control::commandFromJson(encoded, backId, back, backOptions, &error));
                GORVY_FUZZ_CHECK(backId == id && back == command
                                 && backOptions.timeoutMs == options.timeoutMs
                                 && backOptions.values.allowNonFinite
                                        == options.values.allowNonFinite);
                continue;
            }
            session::ModuleRequest request;
            if (!control::requestFromJson(message, id, request, &error)) {
                GORVY_FUZZ_CHECK(!error.isEmpty());
                continue;
            }
            control::LineReader again;
            again.append(control::encode(control::requestJson(id, request)));
            QJsonObject encoded;
            GORVY_FUZZ_CHECK(again.next(encoded, &error) == control::LineReader::Message);
            quint64 backId = 0;
            session::ModuleRequest back;
            GORVY_FUZZ_CHECK(control::requestFromJson(encoded, backId, back, &error));
            GORVY_FUZZ_CHECK(backId == id && back.op == request.op
                             && back.timeoutMs == request.timeoutMs
                             && back.payload == request.payload);
            if (request.op == session::ModuleRequest::Read || request.op == session::ModuleRequest::Write)
                GORVY_FUZZ_CHECK(back.componentId == request.componentId
                                 && back.objectName == request.objectName
                                 && back.meta == request.meta);
        }
        if (stream.isEmpty())
            break;
    }
    return 0;
}
