// KConfigReader: how a host component reads a project's stored configuration. It reads
// the item records the library wrote (value and attrs by item id, or by item key through
// the key index) and translations, and offers typed getters with a default. Nothing here
// throws: an absent item, an absent store or a value of another type answer the default,
// and the optional status says which of these it was.
//
// A reader is a small value (the project id); every call reads the store afresh, so a
// reader may be kept and used from any thread. It needs an open host runtime (without
// one every read is absent).
#pragma once

#include <hostapi/khostexport.h>

#include <QJsonValue>
#include <QString>
#include <optional>

namespace khost {

/// \brief Reads a project's stored configuration items by key or id, with typed getters
/// that answer a default instead of failing.
///
/// \code
/// khost::KConfigReader reader(60);
/// khost::KConfigReader::Status status;
/// const qint64 limit = reader.integer(QStringLiteral("upload.limit"), 10, &status);
/// const QString theme = reader.text(QStringLiteral("feature.theme"), QStringLiteral("light"));
/// \endcode
class KHOST_EXPORT KConfigReader
{
public:
    // What a typed getter found.
    enum class Status
    {
        Found,      // the item exists and its value has the asked-for type
        Absent,     // no item (or no translation) under that key or id
        WrongType,  // the item exists but its value is not of the asked-for type
    };

    explicit KConfigReader(qint64 projectId);

    qint64 projectId() const { return m_projectId; }

    // The value and attrs of an item by id; nullopt when the project has no such item.
    std::optional<QString> value(qint64 itemId) const;
    std::optional<QString> attrs(qint64 itemId) const;
    // The id of the item that has `key` in the key index; nullopt when none has it.
    std::optional<qint64> idOfKey(const QString& key) const;
    // value(idOfKey(key)) and attrs(idOfKey(key)).
    std::optional<QString> valueOfKey(const QString& key) const;
    std::optional<QString> attrsOfKey(const QString& key) const;

    // Typed getters of the value of the item with `key`. The value is the item's text:
    // text() takes it as it is; integer() takes a decimal integer (sign allowed, no
    // fraction, within 64 bits, surrounding blanks ignored); boolean() takes the JSON
    // literals true and false; json() takes any JSON text (object, array, string,
    // number, literal). Anything else answers the default with Status::WrongType.
    QString text(const QString& key, const QString& defaultValue = QString(),
                 Status* status = nullptr) const;
    qint64 integer(const QString& key, qint64 defaultValue = 0, Status* status = nullptr) const;
    bool boolean(const QString& key, bool defaultValue = false, Status* status = nullptr) const;
    QJsonValue json(const QString& key, const QJsonValue& defaultValue = QJsonValue(),
                    Status* status = nullptr) const;

    // The translation of `placeholder` for `locale`; when it has none, the one for
    // `fallbackLocale` (when given). Empty with Status::Absent when neither exists.
    QString translation(const QString& placeholder, const QString& locale,
                        const QString& fallbackLocale = QString(), Status* status = nullptr) const;

private:
    std::optional<QString> field(qint64 itemId, const char* name) const;

    qint64 m_projectId;
};

}  // namespace khost
