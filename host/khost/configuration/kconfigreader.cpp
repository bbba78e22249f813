#include "kconfigreader.h"

#include <khost/services/ktargetedids.h>
#include <khost/store/kccstoreservice.h>
#include <khost/store/kccvaluecodec.h>
#include <runlib/kcc.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <vector>

namespace khost {

namespace {

QString dataStore(qint64 projectId)
{
    return QStringLiteral("kpx_%1_data").arg(projectId);
}

QString keyStore(qint64 projectId)
{
    return QStringLiteral("kpx_%1_id_key").arg(projectId);
}

void report(KConfigReader::Status* status, KConfigReader::Status value)
{
    if (status) {
        *status = value;
    }
}

const QString kVersionKey = QStringLiteral("config/ver");

bool isVersion(const QVariant& stored)
{
    return stored.isValid() && !stored.isNull() && stored.toString().toLongLong() > 0;
}

bool targeted(qint64 projectId, qint64 itemId)
{
    return khost::KTargetedIds::current(projectId)->contains(itemId);
}

// ---- reads of the runtime's own store ---------------------------------------------
//
// Every call is one read transaction of the store (a reset one renewed) over the
// project's three databases: the key index entry, the item's digest and field, the
// version when nothing is found, and the ids list's stamp, all from one state of the
// store. Values are looked at as stored; only the field asked for becomes a QString.

constexpr int kMaxKeySize = 511;  // LMDB's; a longer key is never stored

// The project's database names, for the thread's last project.
const std::vector<QByteArray>& storeNames(qint64 projectId)
{
    struct Names
    {
        qint64 projectId = 0;
        std::vector<QByteArray> names;
    };
    thread_local Names cached;
    if (cached.names.empty() || cached.projectId != projectId) {
        const QByteArray prefix = "kpx_" + QByteArray::number(projectId);
        cached.names = {prefix + "_data", prefix + "_id_key", KTargetedIds::storeName(projectId)};
        cached.projectId = projectId;
    }
    return cached.names;
}

enum Store
{
    Data = 0,
    KeyIndex = 1,
    Ids = 2
};

// A key's UTF-8 bytes; ASCII keys are copied into `buffer` without an allocation.
struct KeyBytes
{
    char buffer[128];
    QByteArray heap;
    const char* data = nullptr;
    size_t size = 0;

    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;

    explicit KeyBytes(const QString& key)
    {
        const QChar* chars = key.constData();
        const int n = key.size();
        if (n <= int(sizeof(buffer))) {
            ushort all = 0;
            for (int i = 0; i < n; ++i) {
                all |= chars[i].unicode();
            }
            if (all < 0x80) {
                for (int i = 0; i < n; ++i) {
                    buffer[i] = char(chars[i].unicode());
                }
                data = buffer;
                size = size_t(n);
                return;
            }
        }
        heap = key.toUtf8();
        data = heap.constData();
        size = size_t(heap.size());
    }
};

int get(MDB_txn* txn, MDB_dbi dbi, const char* key, size_t size, MDB_val& value)
{
    if (size == 0 || size > size_t(kMaxKeySize)) {
        return MDB_NOTFOUND;
    }
    MDB_val k{size, const_cast<char*>(key)};
    return mdb_get(txn, dbi, &k, &value);
}

QVariant decoded(const MDB_val& value)
{
    return KccValueCodec::decode(static_cast<const char*>(value.mv_data), value.mv_size);
}

// Whether a stored value reads as a value (not as null). Texts always do.
bool present(const MDB_val& value)
{
    if (value.mv_size > 0 && *static_cast<const char*>(value.mv_data) == 's') {
        return true;
    }
    const QVariant v = decoded(value);
    return v.isValid() && !v.isNull();
}

// The item id a key index entry names; 0 when it names none.
qint64 storedId(const MDB_val& value)
{
    const char* p = static_cast<const char*>(value.mv_data);
    const size_t n = value.mv_size;
    if (n >= 2 && n <= 19 && p[0] == 's') {
        qint64 id = 0;
        size_t i = 1;
        for (; i < n && static_cast<unsigned char>(p[i] - '0') < 10; ++i) {
            id = id * 10 + (p[i] - '0');
        }
        if (i == n) {
            return id;
        }
    }
    bool ok = false;
    const qint64 id = decoded(value).toString().toLongLong(&ok);
    return ok && id > 0 ? id : 0;
}

// "<id>/<field>" in `buffer` (no terminating null); answers its length. Fields are
// "md5", "value" and "attrs": 64 bytes hold any of them.
size_t itemKey(char* buffer, qint64 id, const char* field)
{
    char digits[24];
    size_t n = 0;
    for (quint64 rest = quint64(id); rest != 0 || n == 0; rest /= 10) {
        digits[n++] = char('0' + rest % 10);
    }
    for (size_t i = 0; i < n; ++i) {
        buffer[i] = digits[n - 1 - i];
    }
    buffer[n++] = '/';
    for (const char* c = field; *c != '\0'; ++c) {
        buffer[n++] = *c;
    }
    return n;
}

struct Lookup
{
    // Asked: by key (not null) or by id; the field to read, or none.
    const QString* key = nullptr;
    qint64 itemId = 0;
    const char* field = nullptr;
    // Found.
    KConfigReader::Status status = KConfigReader::Status::Absent;
    qint64 id = 0;
    QString text;
};

// Absent or, when no version was ever stored, NeverSynced.
int absence(MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists,
            Lookup& lookup)
{
    lookup.status = KConfigReader::Status::NeverSynced;
    if (!exists[Data]) {
        return 0;
    }
    MDB_val v;
    const int rc = get(txn, handles[Data], "config/ver", 10, v);
    if (rc == 0 && isVersion(decoded(v))) {
        lookup.status = KConfigReader::Status::Absent;
    }
    return rc == MDB_NOTFOUND ? 0 : rc;
}

int lookupIn(MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists,
             KTargetedIds::Check& check, const KeyBytes* keyBytes, Lookup& lookup)
{
    using Status = KConfigReader::Status;
    lookup.status = Status::Absent;
    lookup.id = 0;
    lookup.text = QString();
    int rc = 0;
    qint64 id = lookup.itemId;
    bool onList = false;
    if (keyBytes) {
        MDB_val v;
        rc = exists[KeyIndex] ? get(txn, handles[KeyIndex], keyBytes->data, keyBytes->size, v)
                              : MDB_NOTFOUND;
        if (rc != 0 && rc != MDB_NOTFOUND) {
            return rc;
        }
        id = rc == 0 ? storedId(v) : 0;
        if (id <= 0) {
            return absence(txn, handles, exists, lookup);
        }
        bool on = false;
        rc = check.contains(txn, handles[Ids], exists[Ids], id, on);
        if (rc != 0) {
            return rc;
        }
        if (!on) {
            lookup.status = Status::NotTargeted;
            return 0;
        }
        onList = true;
        lookup.id = id;
        lookup.status = Status::Found;
        if (!lookup.field) {
            return 0;
        }
    }
    // An item exists exactly when it has a digest.
    char key[64];
    MDB_val v;
    rc = exists[Data] ? get(txn, handles[Data], key, itemKey(key, id, "md5"), v) : MDB_NOTFOUND;
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    if (rc != 0 || !present(v)) {
        return absence(txn, handles, exists, lookup);
    }
    if (!onList) {
        bool on = false;
        rc = check.contains(txn, handles[Ids], exists[Ids], id, on);
        if (rc != 0) {
            return rc;
        }
        if (!on) {
            lookup.status = Status::NotTargeted;
            return 0;
        }
    }
    rc = get(txn, handles[Data], key, itemKey(key, id, lookup.field), v);
    if (rc != 0 && rc != MDB_NOTFOUND) {
        return rc;
    }
    if (rc == 0) {
        const QVariant text = decoded(v);
        lookup.text = text.isNull() ? QString() : text.toString();
    }
    lookup.status = Status::Found;
    return 0;
}

// Runs the lookup in the runtime's store. False when the store open is not the runtime's
// (then the caller reads through the host API); a failed read answers Absent.
bool lookUp(runlib::kcc::IStoreService* store, qint64 projectId, Lookup& lookup)
{
    auto* own = dynamic_cast<KccStoreService*>(store);
    if (!own) {
        return false;
    }
    std::optional<KeyBytes> keyBytes;
    if (lookup.key) {
        keyBytes.emplace(*lookup.key);
    }
    KTargetedIds::Check check(projectId);
    const bool ok = own->readRaw(
        storeNames(projectId),
        [&](MDB_txn* txn, const std::vector<MDB_dbi>& handles, const std::vector<bool>& exists) {
            return lookupIn(txn, handles, exists, check, keyBytes ? &*keyBytes : nullptr, lookup);
        });
    if (ok) {
        check.finish();
    } else {
        lookup.status = KConfigReader::Status::Absent;
        lookup.id = 0;
        lookup.text = QString();
    }
    return true;
}

std::optional<QString> fieldResult(const Lookup& lookup, KConfigReader::Status* status)
{
    report(status, lookup.status);
    if (lookup.status != KConfigReader::Status::Found) {
        return std::nullopt;
    }
    return lookup.text;
}

// valueOfKey() and attrsOfKey(): the key and the item's field in one read.
std::optional<QString> fieldOfKey(const KConfigReader& reader, const QString& key, const char* name,
                                  KConfigReader::Status* status)
{
    report(status, KConfigReader::Status::Absent);
    if (key.isEmpty()) {
        return std::nullopt;
    }
    if (runlib::kcc::IStoreService* store = runlib::kcc::service()) {
        Lookup lookup;
        lookup.key = &key;
        lookup.field = name;
        if (lookUp(store, reader.projectId(), lookup)) {
            return fieldResult(lookup, status);
        }
    }
    const std::optional<qint64> id = reader.idOfKey(key, status);
    if (!id) {
        return std::nullopt;
    }
    return std::strcmp(name, "value") == 0 ? reader.value(*id, status) : reader.attrs(*id, status);
}

}  // namespace

KConfigReader::KConfigReader(qint64 projectId) : m_projectId(projectId) {}

std::optional<QString> KConfigReader::field(qint64 itemId, const char* name, Status* status) const
{
    report(status, Status::Absent);
    runlib::kcc::IStoreService* store = runlib::kcc::service();
    if (!store || itemId <= 0) {
        return std::nullopt;
    }
    Lookup lookup;
    lookup.itemId = itemId;
    lookup.field = name;
    if (lookUp(store, m_projectId, lookup)) {
        return fieldResult(lookup, status);
    }
    // Another store than the runtime's: through the host API.
    // The digest, the field and the version in one read: an item exists exactly when it
    // has a digest, and a write between two single reads could otherwise pair a removed
    // item's digest with nothing.
    const QString id = QString::number(itemId);
    const QString md5Key = id + QStringLiteral("/md5");
    const QString fieldKey = id + QLatin1Char('/') + QLatin1String(name);
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    QVariantMap out;
    if (!store->batchRead({md5Key, fieldKey, kVersionKey}, options, out)) {
        return std::nullopt;
    }
    const QVariant md5 = out.value(md5Key);
    if (!md5.isValid() || md5.isNull()) {
        report(status, isVersion(out.value(kVersionKey)) ? Status::Absent : Status::NeverSynced);
        return std::nullopt;
    }
    if (!targeted(m_projectId, itemId)) {
        report(status, Status::NotTargeted);
        return std::nullopt;
    }
    report(status, Status::Found);
    const QVariant text = out.value(fieldKey);
    return text.isNull() ? QString() : text.toString();
}

bool KConfigReader::hasStoredVersion() const
{
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    return isVersion(runlib::kcc::flushRead(kVersionKey, QVariant(), options));
}

std::optional<QString> KConfigReader::value(qint64 itemId, Status* status) const
{
    return field(itemId, "value", status);
}

std::optional<QString> KConfigReader::attrs(qint64 itemId, Status* status) const
{
    return field(itemId, "attrs", status);
}

std::optional<qint64> KConfigReader::idOfKey(const QString& key, Status* status) const
{
    report(status, Status::Absent);
    if (key.isEmpty()) {
        return std::nullopt;
    }
    if (runlib::kcc::IStoreService* store = runlib::kcc::service()) {
        Lookup lookup;
        lookup.key = &key;
        if (lookUp(store, m_projectId, lookup)) {
            report(status, lookup.status);
            return lookup.status == Status::Found ? std::optional<qint64>(lookup.id) : std::nullopt;
        }
    }
    runlib::kcc::ReadOptions options;
    options.store = keyStore(m_projectId);
    const QVariant stored = runlib::kcc::flushRead(key, QVariant(), options);
    bool ok = false;
    const qint64 id = stored.toString().toLongLong(&ok);
    if (!stored.isValid() || !ok || id <= 0) {
        if (runlib::kcc::service() && !hasStoredVersion()) {
            report(status, Status::NeverSynced);
        }
        return std::nullopt;
    }
    if (!targeted(m_projectId, id)) {
        report(status, Status::NotTargeted);
        return std::nullopt;
    }
    report(status, Status::Found);
    return id;
}

std::optional<QString> KConfigReader::valueOfKey(const QString& key, Status* status) const
{
    return fieldOfKey(*this, key, "value", status);
}

std::optional<QString> KConfigReader::attrsOfKey(const QString& key, Status* status) const
{
    return fieldOfKey(*this, key, "attrs", status);
}

QString KConfigReader::text(const QString& key, const QString& defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    return stored ? *stored : defaultValue;
}

qint64 KConfigReader::integer(const QString& key, qint64 defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    bool ok = false;
    const qint64 number = stored->trimmed().toLongLong(&ok, 10);
    report(status, ok ? Status::Found : Status::WrongType);
    return ok ? number : defaultValue;
}

bool KConfigReader::boolean(const QString& key, bool defaultValue, Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    const QString literal = stored->trimmed();
    if (literal == QLatin1String("true") || literal == QLatin1String("false")) {
        report(status, Status::Found);
        return literal == QLatin1String("true");
    }
    report(status, Status::WrongType);
    return defaultValue;
}

QJsonValue KConfigReader::json(const QString& key, const QJsonValue& defaultValue,
                               Status* status) const
{
    const std::optional<QString> stored = valueOfKey(key, status);
    if (!stored) {
        return defaultValue;
    }
    // Qt 5's parser takes only an object or an array at the top, so a scalar is read as
    // the one element of an array around it.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + stored->toUtf8() + ']', &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1) {
        report(status, Status::WrongType);
        return defaultValue;
    }
    report(status, Status::Found);
    return document.array().at(0);
}

QString KConfigReader::translation(const QString& placeholder, const QString& locale,
                                   const QString& fallbackLocale, Status* status) const
{
    runlib::kcc::ReadOptions options;
    options.store = dataStore(m_projectId);
    for (const QString& candidate : {locale, fallbackLocale}) {
        if (candidate.isEmpty() || placeholder.isEmpty()) {
            continue;
        }
        const QVariant text =
            runlib::kcc::flushRead(candidate + QLatin1Char('/') + placeholder, QVariant(), options);
        if (text.isValid() && !text.isNull()) {
            report(status, Status::Found);
            return text.toString();
        }
    }
    report(status,
           runlib::kcc::service() && !hasStoredVersion() ? Status::NeverSynced : Status::Absent);
    return QString();
}

}  // namespace khost
