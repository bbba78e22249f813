// KConfigReader: how a host component reads a project's stored configuration. It reads
// the item records the library wrote (value and attrs by item id, or by item key through
// the key index) and translations, and offers typed getters with a default. Nothing here
// throws: an absent item, an absent store or a value of another type answer the default,
// and the optional status says which of these it was.
//
// The stored document is the one every client of the project gets; only the items on
// the ids list in force for this client apply to it (the service's ids answer for the
// current filters; right after a filter change, until the service answered for the new
// filters, the list stored last; see khost/services/ktargetedids.h). Every read by id
// or by key answers an item off that list as absent, with Status::NotTargeted.
// Translations are not items and carry no id: they apply to every client.
// A project of which no version was ever stored answers Status::NeverSynced where
// another project would answer Status::Absent.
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
        Found,        // the item exists and its value has the asked-for type
        Absent,       // no item (or no translation) under that key or id
        WrongType,    // the item exists but its value is not of the asked-for type
        NotTargeted,  // the item is stored but not meant for this client (ids list)
        NeverSynced,  // nothing was ever stored for the project: no version yet
    };

    explicit KConfigReader(qint64 projectId);

    qint64 projectId() const { return m_projectId; }

    // The value and attrs of an item by id; nullopt when the project has no such item
    // for this client. `status` (optional) says Found or why not.
    std::optional<QString> value(qint64 itemId, Status* status = nullptr) const;
    std::optional<QString> attrs(qint64 itemId, Status* status = nullptr) const;
    // The id of the item that has `key` in the key index; nullopt when none has it or
    // that item is not meant for this client.
    std::optional<qint64> idOfKey(const QString& key, Status* status = nullptr) const;
    // value(idOfKey(key)) and attrs(idOfKey(key)).
    std::optional<QString> valueOfKey(const QString& key, Status* status = nullptr) const;
    std::optional<QString> attrsOfKey(const QString& key, Status* status = nullptr) const;

    // Whether a version of the project was ever stored.
    bool hasStoredVersion() const;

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
    std::optional<QString> field(qint64 itemId, const char* name, Status* status) const;

    qint64 m_projectId;
};

}  // namespace khost
