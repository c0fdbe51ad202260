#pragma once

#include <QtGlobal>

// When the put-in-place stage closes a batch: after `maxFiles` files or
// `maxBytes` bytes of new content, and before the first entry point, which
// never shares a batch with the files it names. Each batch costs one durable
// write of its record entries, so a batch trades that write against how much
// a crash leaves recorded but not yet in place.
class BatchPolicy
{
public:
    BatchPolicy(int maxFiles, qint64 maxBytes) : m_maxFiles(maxFiles), m_maxBytes(maxBytes) { }

    bool isEmpty() const { return m_files == 0; }

    // True when the batch so far must be put in place before a file of this
    // kind joins one: an entry point after files that are not.
    bool closesBefore(bool entryPoint) const { return entryPoint && m_files > 0 && !m_entryPoints; }

    // Adds a file of `bytes` bytes; true when the batch is full and is to be
    // put in place now.
    bool add(bool entryPoint, qint64 bytes)
    {
        ++m_files;
        m_bytes += bytes;
        m_entryPoints = entryPoint;
        return m_files >= m_maxFiles || m_bytes >= m_maxBytes;
    }

    // The batch went in place: the next file starts a new one.
    void clear()
    {
        m_files = 0;
        m_bytes = 0;
        m_entryPoints = false;
    }

private:
    const int m_maxFiles;
    const qint64 m_maxBytes;
    int m_files = 0;
    qint64 m_bytes = 0;
    bool m_entryPoints = false; // the batch holds entry points (they come last)
};
