// Test fixture of the integration tests: the real kpellix-server process on 127.0.0.1,
// the host runtime pointed at it, request workflows built as the project's triggers
// build them (real network module, real pool, real store), and the expectations
// computed from the server's own source files.
#pragma once

#include "workflow/krequestworkflow.h"
#include "workflow/krequestworkflowoutcome.h"

#include "kserverprocess.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

struct KRequestContext;

namespace chaintest {

constexpr qint64 kProject = 60;

// The three stores of a project: store name -> every entry.
using StoreSnapshot = QMap<QString, QVariantMap>;

// What one workflow run left behind.
struct RunResult
{
    bool finished = false;
    QString trail;
    QList<RequestWorkflowOutcome> outcomes;
    QList<RequestWorkflowError> errors;
    QSharedPointer<KRequestContext> context;
    double runMs = 0;  // from start() to finished(), without building and tearing down
};

class ChainFixture
{
public:
    ~ChainFixture();

    // Copies the sample versions up to `firstVersions` into a temporary data folder,
    // starts the server, and prepares the host runtime (domains, filters, switch,
    // plug-in folder, network time-out). Call once per process, before any workflow.
    bool start(int firstVersions = 1, int timeoutMs = 1500);
    // The same with the given source files as versions 1, 2, ...
    bool start(const QList<QByteArray>& versions, int timeoutMs,
               const QStringList& serverArgs = QStringList());
    void stop();

    QString baseUrl() const;
    QString dataDir() const;
    int adminPort() const { return m_server.adminPort(); }

    // Admin endpoint (loopback); answers the HTTP status, 0 without an answer.
    int adminPost(const QString& path, const QByteArray& body, QByteArray* reply = nullptr);
    int adminDelete(const QString& path);
    qint64 publish(const QByteArray& source);  // the new version, 0 on failure
    bool armFault(const QJsonObject& fault);
    bool clearFaults();

    // One workflow of a trigger, run to its end on the real pool and event loop.
    RunResult run(KRequestWorkflow::RequestType type, bool idsOnly = false);

    // The request log of the server (one line per request).
    QStringList serverLog() const;
    // Events of the host home, optionally only those of one name.
    static QList<QJsonObject> events(const QString& name = QString());

    static StoreSnapshot snapshot();
    static QVariantMap filters();
    // The ids store key of filters(), as the host's filter manager computes it.
    static QString filterKey();

private:
    KServerProcess m_server;
};

// Source file of a sample version (examples/sample/60/<v>.json).
QByteArray sampleSource(int version);

// Expected stores for a source document and a filter map: the data store without the
// two versions (compared separately), the key index and the ids that apply.
struct Expected
{
    QVariantMap data;
    QVariantMap keyIndex;
    QList<qint64> ids;
};
Expected expectedFor(const QJsonObject& source, const QVariantMap& filters);
// Digest of an item as the config documents state it.
QString itemDigest(const QString& id, const QString& attrs, const QString& value);
// Whether a targeting rule holds for the filter map.
bool ruleHolds(const QJsonObject& rule, const QVariantMap& filters);

// Compares the three stores with what the sample source file says (data and key index
// exactly; the ids stored for filters()); both stores at `storedVersion`. Test macros:
// check QTest::currentTestFailed() after it when more follows.
void verifyStores(int sampleVersion, qint64 storedVersion);

QString dataStore();
QString idsStore();
QString keyStore();

}  // namespace chaintest
