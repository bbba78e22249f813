// Log line helpers over the host logger. Every line of the library is built as
//   "<tag>@<line>, <text>"                       information
//   "<tag>@<line>, error: <text>"                warning
//   "<tag>@<line>, projectId: <id>, <text>"      information about a project
//   "<tag>@<line>, error: projectId: <id>, <text>" warning about a project
// under the module text "kpellix". The macros fill in the source line.
#pragma once

#include <QString>

namespace kpellix {

// The text with the user information of every URL in it ("http://user:pass@host/")
// replaced by "***" ("http://***@host/"): credentials never reach a log line or an event.
QString redactUrlCredentials(const QString& text);

void logInfo(const char* tag, int line, const QString& text);
void logWarning(const char* tag, int line, const QString& text);
void logInfo(const char* tag, int line, qint64 projectId, const QString& text);
void logWarning(const char* tag, int line, qint64 projectId, const QString& text);

// The formatted messages, without writing them (for tests and for callers that
// collect lines).
QString formatInfo(const char* tag, int line, const QString& text);
QString formatWarning(const char* tag, int line, const QString& text);
QString formatInfo(const char* tag, int line, qint64 projectId, const QString& text);
QString formatWarning(const char* tag, int line, qint64 projectId, const QString& text);

}  // namespace kpellix

#define KLOG_INFO(tag, text) ::kpellix::logInfo(tag, __LINE__, text)
#define KLOG_WARN(tag, text) ::kpellix::logWarning(tag, __LINE__, text)
#define KLOG_INFO_P(tag, projectId, text) ::kpellix::logInfo(tag, __LINE__, projectId, text)
#define KLOG_WARN_P(tag, projectId, text) ::kpellix::logWarning(tag, __LINE__, projectId, text)
