// Decodes arbitrary bytes as a stored store value (another process, or a damaged file,
// may have written anything). A value that decodes must encode again and decode to the
// same value (the type may become the canonical one).

#include <khost/store/kccvaluecodec.h>

#include <QVariant>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QVariant value = khost::KccValueCodec::decode(reinterpret_cast<const char*>(data), size);
    if (value.isNull()) {
        return 0;
    }
    QByteArray encoded;
    if (!khost::KccValueCodec::encode(value, encoded)) {
        __builtin_trap();
    }
    const QVariant again =
        khost::KccValueCodec::decode(encoded.constData(), static_cast<size_t>(encoded.size()));
    // The value must survive; its variant type may become the canonical one (a small
    // number written with the unsigned tag reads back as a signed integer).
    const bool nan = value.userType() == QMetaType::Double && value.toDouble() != value.toDouble();
    if (!nan && again != value) {
        __builtin_trap();
    }
    return 0;
}
