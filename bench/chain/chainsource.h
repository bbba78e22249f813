// The configuration source of the chain benchmarks: `modules` modules of typical size,
// 100 module groups and 20 placeholders of three locales each, as the server reads it.
#pragma once

#include <QByteArray>
#include <QString>

namespace chainbench {

QByteArray generateSource(int modules);

// A plain libcurl GET of `url` into `body` (appended); true when libcurl reports success.
bool download(const QString& url, QByteArray& body);

}  // namespace chainbench
