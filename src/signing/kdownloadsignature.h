// The signature check of one configuration download, bound to what its request context
// knows: the project, the version and payloads the probe announced with their signed
// statements, and the stored version. Built on the main thread when the download task
// starts; the check itself runs on the pool thread of the reply, before the body is
// decrypted. A refusal is logged once and becomes the response's error pair
// (BodyCorrupted, "signature check failed: <check>...").
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>

struct KRequestContext;

namespace kpellix_signing {

// False: the body must not be used; `kind` and `message` are set.
using BodyCheck = std::function<bool(const QByteArray& body, int& kind, QString& message)>;

// Empty when the host has no signing key ring.
BodyCheck downloadCheck(const KRequestContext& context, int configUpdateKind);

// The same for an ids answer: the parsed version and ids, and the statements of the body.
using IdsCheck = std::function<bool(const QByteArray& body, qint64 version,
                                    const QList<qint64>& ids, int& kind, QString& message)>;
IdsCheck idsCheck(qint64 projectId, qint64 storedIdsVersion, const QVariantMap& filters);

}  // namespace kpellix_signing
