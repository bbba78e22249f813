// A push message as the host hands it to the library: narrow-text attributes ("action"
// names the kind of message) and the UTF-8 JSON body.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <map>
#include <string>

struct KPellixRawMessage
{
    std::map<std::string, std::string> attributes;
    QByteArray data;
};

Q_DECLARE_METATYPE(KPellixRawMessage)
