// make_seeds REPLY_DIR... OUT_DIR: turns recorded file API replies into seed
// inputs, one folder per fuzz target in OUT_DIR, in the "SYSROOT\0WORKSPACE\0"
// layout the targets split their input by.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// QByteArrayLiteral takes its length from the literal's size, so both NULs count: 14 + 1 + 12 + 1
// = 28 bytes. Built from a plain char pointer, the array would end at the first NUL and lose the
// workspace.
const QByteArray hostPaths = QByteArrayLiteral("/host/sys root\0/home/dev/ws\0");

// Names the file after the SHA-1 of its content, so equal seeds fall on one file, a second run
// rewrites the same names, and replies of the same name from different folders do not overwrite
// each other.
bool writeSeed(const QString &directory, const QByteArray &content)
{
    const QString name
        = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
    QFile file(directory + u'/' + name);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Stops at the first file it cannot read or write, with status 1; the seeds written until then
// stay in place.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() < 2) {
        std::fputs("usage: make_seeds REPLY_DIR... OUT_DIR\n", stderr);
        return 2;
    }
    // Taken off the list here, so that the loop below sees reply folders only.
    const QDir out(arguments.takeLast());
    // QFile creates no folders, so each target's must exist before the first writeSeed() into it.
    for (const char *target :
        { "fuzz_reply_text", "fuzz_reply_text_stream", "fuzz_cache_value", "fuzz_cache_reply",
            "fuzz_cache_reply_stream", "fuzz_sha3", "fuzz_json_check", "fuzz_path_changes" })
        out.mkpath(QString::fromLatin1(target));

    // Counts inputs, not files written: a reply adds one though it is written to five folders, and
    // each cache entry kept adds one more.
    int seeds = 0;
    for (const QString &replyPath : std::as_const(arguments)) {
        const QDir reply(replyPath);
        // Subfolders are not entered, and a folder that does not exist gives an empty list, not an
        // error.
        const QStringList names = reply.entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            QFile file(reply.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            const QByteArray text = file.readAll();
            const bool cache = name.startsWith(u"cache-");
            if (!writeSeed(out.filePath(cache ? QStringLiteral("fuzz_cache_reply")
                                              : QStringLiteral("fuzz_reply_text")),
                    hostPaths + text))
                return 1;
            ++seeds;
            // The stream takes what the whole-text target takes.
            if (!cache
                && !writeSeed(
                    out.filePath(QStringLiteral("fuzz_reply_text_stream")), hostPaths + text))
                return 1;
            if (cache
                && !writeSeed(
                    out.filePath(QStringLiteral("fuzz_cache_reply_stream")), hostPaths + text))
                return 1;
            if (!writeSeed(out.filePath(QStringLiteral("fuzz_path_changes")), hostPaths + text))
                return 1;
            // The file as one string to hash (the first byte asks for one).
            if (!writeSeed(out.filePath(QStringLiteral("fuzz_sha3")), '\x00' + text))
                return 1;
            if (!writeSeed(out.filePath(QStringLiteral("fuzz_json_check")), text))
                return 1;
            if (!cache)
                continue;
            // Every entry alone for the value target: selector 0x0f reads the
            // name from the first line.
            const QJsonArray entries
                = QJsonDocument::fromJson(text).object().value(u"entries").toArray();
            // Text that is not JSON, or has no "entries" array, gives an empty array here and so
            // no value seeds.
            for (const QJsonValue &entry : entries) {
                const QJsonObject object = entry.toObject();
                const QByteArray value = object.value(u"value").toString().toUtf8();
                // A value without a slash, such as ON, gets no seed; one that is not a string
                // reads as empty and is skipped too.
                if (!value.contains('/'))
                    continue;
                // For the name A and the value /b the seed is the selector byte, the 28 bytes of
                // host paths, then A, a line feed and /b.
                if (!writeSeed(out.filePath(QStringLiteral("fuzz_cache_value")),
                        '\x0f' + hostPaths + object.value(u"name").toString().toUtf8() + '\n'
                            + value))
                    return 1;
                ++seeds;
            }
        }
    }
    std::printf("%d seeds\n", seeds);
    // A run that found no reply at all counts as failed, which catches mistyped folders when every
    // one is wrong.
    return seeds > 0 ? 0 : 1;
}
