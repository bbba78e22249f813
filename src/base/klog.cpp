#include "klog.h"

#include <applib/kxloggerlite.h>

#include <QRegularExpression>

namespace kpellix {

namespace {
const std::wstring kModule = L"kpellix";
}

QString redactUrlCredentials(const QString& text)
{
    // Cheap test first: most lines hold no URL at all.
    if (!text.contains(QLatin1String("://")) || !text.contains(QLatin1Char('@'))) {
        return text;
    }
    // scheme "://" user information "@": the user information may not hold a slash, a
    // query or fragment mark, white space or another "@" (those end the authority).
    static const QRegularExpression userInfo(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://)[^\\s/?#@]*@"));
    QString redacted = text;
    redacted.replace(userInfo, QStringLiteral("\\1***@"));
    return redacted;
}

// One multi-argument arg() per line: every placeholder is filled in one pass, and the
// text (which may hold "%1" itself) is never scanned again.
QString formatInfo(const char* tag, int line, const QString& text)
{
    return QStringLiteral("%1@%2, %3").arg(QLatin1String(tag), QString::number(line), text);
}

QString formatWarning(const char* tag, int line, const QString& text)
{
    return QStringLiteral("%1@%2, error: %3").arg(QLatin1String(tag), QString::number(line), text);
}

QString formatInfo(const char* tag, int line, qint64 projectId, const QString& text)
{
    return QStringLiteral("%1@%2, projectId: %3, %4")
        .arg(QLatin1String(tag), QString::number(line), QString::number(projectId), text);
}

QString formatWarning(const char* tag, int line, qint64 projectId, const QString& text)
{
    return QStringLiteral("%1@%2, error: projectId: %3, %4")
        .arg(QLatin1String(tag), QString::number(line), QString::number(projectId), text);
}

void logInfo(const char* tag, int line, const QString& text)
{
    applib::KxLoggerLite::writeInfo(
        kModule, redactUrlCredentials(formatInfo(tag, line, text)).toStdWString());
}

void logWarning(const char* tag, int line, const QString& text)
{
    applib::KxLoggerLite::writeWarning(
        kModule, redactUrlCredentials(formatWarning(tag, line, text)).toStdWString());
}

void logInfo(const char* tag, int line, qint64 projectId, const QString& text)
{
    applib::KxLoggerLite::writeInfo(
        kModule, redactUrlCredentials(formatInfo(tag, line, projectId, text)).toStdWString());
}

void logWarning(const char* tag, int line, qint64 projectId, const QString& text)
{
    applib::KxLoggerLite::writeWarning(
        kModule, redactUrlCredentials(formatWarning(tag, line, projectId, text)).toStdWString());
}

}  // namespace kpellix
