// The configuration source of the chain benchmarks: `modules` modules of typical size,
// 100 module groups and 20 placeholders of three locales each, as the server reads it.
#pragma once

#include <QByteArray>

namespace chainbench {

QByteArray generateSource(int modules);

}  // namespace chainbench
