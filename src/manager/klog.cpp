/*
 * Formats log lines and writes them through KxLoggerLite under one module name. Each log function
 * builds its text with the format function that takes the same arguments, then converts it to a
 * wide string for the logger. Warnings differ from infos in the text as well as in the level,
 * through an "error: " mark after the line number.
 */
#include "klog.h"

#include <applib/kxloggerlite.h>

namespace kpellix {

namespace {
const std::wstring kModule = L"kpellix";
}

QString formatInfo(const char* tag, int line, const QString& text)
{
    // The text goes in last because each arg() fills the lowest marker left: a "%1" inside the
    // text would otherwise swallow a later argument.
    return QStringLiteral("%1@%2, %3").arg(QLatin1String(tag)).arg(line).arg(text);
}

QString formatWarning(const char* tag, int line, const QString& text)
{
    return QStringLiteral("%1@%2, error: %3").arg(QLatin1String(tag)).arg(line).arg(text);
}

QString formatInfo(const char* tag, int line, qint64 projectId, const QString& text)
{
    return QStringLiteral("%1@%2, projectId: %3, %4")
        .arg(QLatin1String(tag))
        .arg(line)
        .arg(projectId)
        .arg(text);
}

QString formatWarning(const char* tag, int line, qint64 projectId, const QString& text)
{
    return QStringLiteral("%1@%2, error: projectId: %3, %4")
        .arg(QLatin1String(tag))
        .arg(line)
        .arg(projectId)
        .arg(text);
}

void logInfo(const char* tag, int line, const QString& text)
{
    applib::KxLoggerLite::writeInfo(kModule, formatInfo(tag, line, text).toStdWString());
}

void logWarning(const char* tag, int line, const QString& text)
{
    applib::KxLoggerLite::writeWarning(kModule, formatWarning(tag, line, text).toStdWString());
}

void logInfo(const char* tag, int line, qint64 projectId, const QString& text)
{
    applib::KxLoggerLite::writeInfo(kModule, formatInfo(tag, line, projectId, text).toStdWString());
}

void logWarning(const char* tag, int line, qint64 projectId, const QString& text)
{
    applib::KxLoggerLite::writeWarning(kModule,
                                       formatWarning(tag, line, projectId, text).toStdWString());
}

}  // namespace kpellix
