// A push message as the host hands it to the library: narrow-text attributes ("action"
// names the kind of message) and the UTF-8 JSON body.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <map>
#include <string>

/// \brief A message of the host's message channel (for example a push announcement),
/// handed to the manager as it arrived.
///
/// \code
/// KPellixRawMessage message;
/// message.attributes["action"] = "pellix_cmd";
/// message.data = announcementJson;  // the UTF-8 JSON body
/// manager->handleMessage(message);
/// \endcode
struct KPellixRawMessage
{
    std::map<std::string, std::string> attributes;
    QByteArray data;
};

Q_DECLARE_METATYPE(KPellixRawMessage)
