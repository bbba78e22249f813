// UTF-8 as Qt's decoder accepts it, shared by the JSON index's scan of strings and the
// key comparisons of its Qt order (json/kjsonqtorder).
#pragma once

#include <QtGlobal>

// One UTF-8 sequence of at least two bytes at `p`, as Qt's decoder accepts it (no
// overlong form, no surrogate, nothing past U+10FFFF): its length, 0 when malformed.
inline int kjsonUtf8Sequence(const uchar* p, const uchar* end, uint* code)
{
    const uint lead = p[0];
    int length;
    uint value;
    uint least;
    if (lead < 0xc2 || lead >= 0xf5) {
        return 0;
    }
    if (lead < 0xe0) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if (lead < 0xf0) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    }
    if (end - p < length) {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (p[i] & 0x3f);
    }
    if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *code = value;
    return length;
}
