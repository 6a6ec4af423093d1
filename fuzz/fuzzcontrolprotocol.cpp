#include "fuzzcheck.h"

#include "host/controlprotocol.h"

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

    host::control::LineReader reader;
    for (int at = 0; at < stream.size() || at == 0; at += piece) {
        reader.append(stream.mid(at, piece));
        for (;;) {
            QJsonObject message;
            QString error;
            const host::control::LineReader::Result result = reader.next(message, &error);
            if (result == host::control::LineReader::NeedMore)
                break;
            if (result == host::control::LineReader::TooLong)
                return 0;
            if (result == host::control::LineReader::Invalid) {
                GORVY_FUZZ_CHECK(!error.isEmpty());
                continue;
            }
            quint64 id = 0;
            if (host::control::typeOf(message) == host::control::kCommand) {
                zu::core::Command command;
                zu::core::RunOptions options;
                if (!host::control::commandFromJson(message, id, command, options, &error)) {
                    GORVY_FUZZ_CHECK(!error.isEmpty());
                    continue;
                }
                host::control::LineReader again;
                again.append(host::control::encode(host::control::commandJson(id, command, options)));
                QJsonObject encoded;
                GORVY_FUZZ_CHECK(again.next(encoded, &error) == host::control::LineReader::Message);
                quint64 backId = 0;
                zu::core::Command back;
                zu::core::RunOptions backOptions;
                GORVY_FUZZ_CHECK(
                    host::control::commandFromJson(encoded, backId, back, backOptions, &error));
                GORVY_FUZZ_CHECK(backId == id && back == command
                                 && backOptions.timeoutMs == options.timeoutMs
                                 && backOptions.values.allowNonFinite
                                        == options.values.allowNonFinite);
                continue;
            }
            host::ModuleRequest request;
            if (!host::control::requestFromJson(message, id, request, &error)) {
                GORVY_FUZZ_CHECK(!error.isEmpty());
                continue;
            }
            host::control::LineReader again;
            again.append(host::control::encode(host::control::requestJson(id, request)));
            QJsonObject encoded;
            GORVY_FUZZ_CHECK(again.next(encoded, &error) == host::control::LineReader::Message);
            quint64 backId = 0;
            host::ModuleRequest back;
            GORVY_FUZZ_CHECK(host::control::requestFromJson(encoded, backId, back, &error));
            GORVY_FUZZ_CHECK(backId == id && back.op == request.op
                             && back.timeoutMs == request.timeoutMs
                             && back.payload == request.payload);
            if (request.op == host::ModuleRequest::Read || request.op == host::ModuleRequest::Write)
                GORVY_FUZZ_CHECK(back.componentId == request.componentId
                                 && back.objectName == request.objectName
                                 && back.meta == request.meta);
        }
        if (stream.isEmpty())
            break;
    }
    return 0;
}
