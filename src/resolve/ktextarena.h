// Append-only text storage for resolve results: texts are copied into large chunks and
// named by a small reference, so a result of hundreds of thousands of texts holds a
// handful of allocations instead of one per text. Chunks never move once written, and
// copies of an arena share them (Qt implicit sharing).
#pragma once

#include <QString>
#include <QStringView>
#include <QVector>

class KTextArena
{
public:
    struct Ref
    {
        qint32 chunk = -1;
        qint32 offset = 0;
        qint32 length = 0;
    };

    Ref add(QStringView text);
    QStringView view(Ref ref) const
    {
        if (ref.chunk < 0) {
            return QStringView();
        }
        return QStringView(m_chunks[ref.chunk]).mid(ref.offset, ref.length);
    }
    QString text(Ref ref) const { return view(ref).toString(); }

private:
    // Every chunk is sized to its full capacity up front (QString::resize leaves the new
    // characters uninitialised); m_used says how much of the last one holds texts.
    QVector<QString> m_chunks;
    int m_used = 0;
};
