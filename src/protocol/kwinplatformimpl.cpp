/*
 * Answers the fixed texts of the platform: two literals, and three per-build values that
 * unscramble() rebuilds from stored bytes on each call, with nothing cached in the object.
 */
#include "protocol/kwinplatformimpl.h"

#include "kpellix_buildvalues.h"

#include <cstddef>

namespace {

// A stored byte b stands for the character (b - A) * B mod M, taken into 0..M-1.
template <std::size_t N>
QString unscramble(const unsigned char (&bytes)[N])
{
    using namespace kpellix_build;
    // May start uninitialised because the loop writes all N bytes.
    QByteArray plain(static_cast<int>(N), Qt::Uninitialized);
    for (std::size_t i = 0; i < N; ++i) {
        int c = ((static_cast<int>(bytes[i]) - kScrambleA) * kScrambleB) % kScrambleM;
        // The remainder takes the sign of the dividend in C++, so a byte below kScrambleA can give
        // a negative result; adding M once brings it into 0..M-1.
        if (c < 0) {
            c += kScrambleM;
        }
        plain[static_cast<int>(i)] = static_cast<char>(c);
    }
    return QString::fromLatin1(plain);
}

}  // namespace

KWinPlatformImpl::~KWinPlatformImpl() = default;

QString KWinPlatformImpl::skv() const
{
    return unscramble(kpellix_build::kSkv);
}

QString KWinPlatformImpl::cipherKey() const
{
    return unscramble(kpellix_build::kCipherKey);
}

QString KWinPlatformImpl::cipherIv() const
{
    return unscramble(kpellix_build::kCipherIv);
}

QString KWinPlatformImpl::osName() const
{
    return QStringLiteral("Win");
}

QString KWinPlatformImpl::deviceType() const
{
    return QStringLiteral("pc");
}
