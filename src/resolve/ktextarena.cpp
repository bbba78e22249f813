#include "ktextarena.h"

#include <cstring>

namespace {

// 64 KiB of UTF-16 per chunk: a few hundred allocations for a document of 100,000
// items, little waste for a small result, and below malloc's mmap threshold, so the
// chunks of one resolve reuse the heap memory the last one freed instead of each
// faulting in fresh pages.
const int kChunkChars = 1 << 15;

}  // namespace

KTextArena::Ref KTextArena::add(QStringView text)
{
    // A QString holds at most about 2^30 characters; a longer text cannot come from a
    // QString either, so the size always fits.
    const int length = int(text.size());
    if (m_chunks.isEmpty() || m_chunks.constLast().size() - m_used < length) {
        QString chunk;
        chunk.resize(qMax(kChunkChars, length));
        m_chunks.append(chunk);
        m_used = 0;
    }
    Ref ref;
    ref.chunk = m_chunks.size() - 1;
    ref.offset = m_used;
    ref.length = length;
    // data() detaches a chunk still shared with a copy of this arena, so the copy never
    // sees texts added here.
    if (length > 0) {  // a null view has no data pointer to copy from
        std::memcpy(m_chunks.last().data() + m_used, text.data(), size_t(length) * sizeof(QChar));
        m_used += length;
    }
    return ref;
}
