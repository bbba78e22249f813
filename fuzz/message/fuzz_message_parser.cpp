// Feeds arbitrary push messages to the parser: the first input byte chooses the single or
// the batch form, the bytes up to the first newline are the "action" attribute (absent
// when there is no newline) and the rest is the body. The served projects come from a
// master switch written once into a temporary host home.
//
// The parser logs every refused message: the lines are built but dropped (kfuzzlogsink.h).

#include "common/kfuzzlogsink.h"
#include "message/kpellixmessage.h"
#include "message/kpellixmsgparser.h"

#include <applib/kcoreapplication.h>
#include <kpellix/kpellixrawmessage.h>
#include <runlib/kcc.h>

#include <QSet>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

void setUpHostOnce()
{
    static QTemporaryDir* home = nullptr;
    static applib::KCoreApplication* app = nullptr;
    if (app) {
        return;
    }
    static int argc = 1;
    static char name[] = "fuzz_message_parser";
    static char* argv[] = {name, nullptr};
    home = new QTemporaryDir;
    app = new applib::KCoreApplication(argc, argv, home->path());
    runlib::kcc::flushWrite(QStringLiteral("zavazezaz/common/vane_switch"),
                            QStringLiteral("{\"kpellix\":[60,128]}"));
    kfuzz::dropHostLogLines();
}

KPellixRawMessage messageFrom(const QByteArray& bytes)
{
    KPellixRawMessage raw;
    const int newline = bytes.indexOf('\n');
    if (newline >= 0) {
        raw.attributes["action"] = bytes.left(newline).toStdString();
        raw.data = bytes.mid(newline + 1);
    } else {
        raw.data = bytes;
    }
    return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHostOnce();
    if (size == 0) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    QSet<qint64> ids;
    if (data[0] & 1) {
        QList<KPellixRawMessage> batch;
        for (const QByteArray& part : bytes.split('\x1e')) {
            batch.append(messageFrom(part));
        }
        const QList<KPellixMessage> messages = KPellixMsgParser::parseRawMessage(batch, ids);
        for (const KPellixMessage& message : messages) {
            if (message.errorCode != 0 || message.version <= 0) {
                __builtin_trap();
            }
        }
    } else {
        const KPellixMessage message = KPellixMsgParser::parseRawMessage(messageFrom(bytes), ids);
        // An accepted message always names a served project and a positive version.
        if (message.errorCode == 0 &&
            (message.version <= 0 || (message.projectId != 60 && message.projectId != 128))) {
            __builtin_trap();
        }
    }
    return 0;
}
