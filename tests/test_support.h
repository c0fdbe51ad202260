#pragma once

// Helpers for tests that work in scratch directories and run the built tool.

#include "reply_file.h"
#include "reply_pass.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#include <algorithm>

// The whole content of `path`, or "<missing>" when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Writes `content` to `path`, making its directories first.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Makes `link` a symbolic link to `target`. False on Windows, where QFile::link
// makes a shortcut instead; tests then skip with `noSymbolicLinks`.
inline bool makeSymbolicLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    Q_UNUSED(target);
    Q_UNUSED(link);
    return false;
#else
    return QFile::link(target, link);
#endif
}

inline constexpr char noSymbolicLinks[]
    = "needs symbolic links: QFile::link made none (on Windows it makes shortcuts)";

// True when this user opens a read-only file for writing: root does, and so
// does any user under wine run as root. Tests of read-only files skip then.
inline bool writesReadOnlyFiles()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("read-only")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadUser))
        return false;
    const bool writes = file.open(QIODevice::WriteOnly);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return writes;
}

// Copies the tree at `from` to `to`, which need not exist yet, hidden
// files too.
inline bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString target = to + u'/' + QDir(from).relativeFilePath(info.filePath());
        const bool copied = info.isDir() && !info.isSymLink()
            ? QDir().mkpath(target)
            : QFile::copy(info.filePath(), target);
        if (!copied)
            return false;
    }
    return true;
}

// Every regular file directly in `directory`, hidden ones too, by name.
inline QMap<QString, QByteArray> readDirectory(const QString &directory)
{
    QMap<QString, QByteArray> files;
    const QDir dir(directory);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names)
        files.insert(name, readFile(dir.filePath(name)));
    return files;
}

// Every entry below `path` with its content (a directory's is empty), links
// not followed.
inline QMap<QString, QByteArray> treeOf(const QString &path)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        tree.insert(QDir(path).relativeFilePath(entry),
            it.fileInfo().isSymLink()
                ? "link to " + QFile::encodeName(it.fileInfo().symLinkTarget())
                : it.fileInfo().isDir() ? QByteArray()
                                        : readFile(entry));
    }
    return tree;
}

// Every name in `path`, hidden ones too, in name order.
inline QStringList allEntries(const QString &path)
{
    return QDir(path).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Gives the owner full access to `directory` and every directory below it,
// links not followed.
inline void openToOwner(const QString &directory)
{
    QFile::setPermissions(directory,
        QFile::permissions(directory) | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QFileInfoList entries = QDir(directory).entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries)
        openToOwner(entry.filePath());
}

// A build directory in a scratch folder with a reply and a query, as CMake
// leaves it.
class ScratchBuild
{
public:
    ScratchBuild() : m_root(QDir::tempPath() + QStringLiteral("/korvane-scratch-XXXXXX")) { }
    // A test that stops part way may leave a directory that its owner cannot
    // search or change: each is opened to the owner again, so that the folder
    // goes whatever the test did.
    ~ScratchBuild()
    {
        if (m_root.isValid())
            openToOwner(m_root.path());
    }
    ScratchBuild(const ScratchBuild &) = delete;
    ScratchBuild &operator=(const ScratchBuild &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    QString build() const { return m_root.path() + u"/build"; }
    QString apiDirectory() const { return build() + u"/.cmake/api/v1"; }
    QString reply() const { return apiDirectory() + u"/reply"; }
    QString query() const { return apiDirectory() + u"/query"; }
    QString replyFile(const QString &name) const { return reply() + u'/' + name; }

    // The directories and query; the build directory may already exist (a mount).
    bool create()
    {
        return QDir().mkpath(reply()) && QDir().mkpath(query() + u"/client-test")
            && writeFile(query() + u"/client-test/query.json",
                QByteArrayLiteral("{\"requests\":[{\"kind\":\"codemodel\",\"version\":2}]}\n"));
    }

    // Writes a reply file and remembers its content as the original.
    bool addReply(const QString &name, const QByteArray &content)
    {
        m_originals.insert(name, content);
        return writeFile(replyFile(name), content);
    }

    const QMap<QString, QByteArray> &originals() const { return m_originals; }

    // The order the tool takes the files in: by name with case ignored, index
    // files last.
    QStringList passOrder() const
    {
        QStringList names = QDir(reply()).entryList(
            QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        std::stable_partition(names.begin(), names.end(),
            [](const QString &name) { return !name.startsWith(u"index-"); });
        return names;
    }

private:
    QTemporaryDir m_root;
    QMap<QString, QByteArray> m_originals;
};

struct ToolRun
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray output;
    QByteArray errors;
};

// True when the run ended normally with `exitCode`, printed `output` (with
// this system's line ends) on standard output and nothing on standard error; each mismatch is
// reported.
inline bool runEnded(const ToolRun &run, const QByteArray &output, int exitCode)
{
    return QTest::qCompare(run.errors, QByteArray(), "errors", "nothing", __FILE__, __LINE__)
        && QTest::qCompare(
            run.exitStatus, QProcess::NormalExit, "exitStatus", "NormalExit", __FILE__, __LINE__)
        && QTest::qCompare(
            run.output, withNativeLineEnds(output), "output", "expected output", __FILE__, __LINE__)
        && QTest::qCompare(
            run.exitCode, exitCode, "exitCode", "expected exit code", __FILE__, __LINE__);
}

// True when the run failed as a failed pass does: "Mapping error!" on
// standard output, status 1, and one line on standard error that starts with
// `reason` (by default any "cannot ..." of the pass); each mismatch is
// reported.
inline bool runFailed(const ToolRun &run, const QByteArray &reason = "korvane: cannot ")
{
    const QByteArray errors = QByteArray(run.errors).replace("\r\n", "\n");
    return QTest::qCompare(
               run.exitStatus, QProcess::NormalExit, "exitStatus", "NormalExit", __FILE__, __LINE__)
        && QTest::qCompare(run.output, withNativeLineEnds("Mapping error!\n"), "output",
            "\"Mapping error!\"", __FILE__, __LINE__)
        && QTest::qCompare(run.exitCode, 1, "exitCode", "1", __FILE__, __LINE__)
        && QTest::qVerify(
            errors.startsWith(reason) && errors.count('\n') == 1 && errors.endsWith('\n'), "errors",
            qPrintable(u"one line that starts with " + QString::fromUtf8(reason)), __FILE__,
            __LINE__);
}

#ifdef Q_OS_WIN
// Waits, for at most a few seconds, until no process holds `directory` open.
// Under wine a directory that was a child's working directory stays in use for
// a moment after the child ends, and cannot be removed until then.
inline void waitUntilUnused(const QString &directory)
{
    const std::wstring path = QDir::toNativeSeparators(directory).toStdWString();
    for (int attempt = 0; attempt < 500; ++attempt) {
        const HANDLE handle = CreateFileW(
            path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION)
            return;
        Sleep(10);
    }
}
#endif
// Runs `program` in `directory` and tells whether it ended normally with
// status 0; on failure its output is shown. Standard output and error come
// together in `output`.
inline bool runProgram(const QString &program, const QStringList &arguments,
    const QString &directory, QByteArray *output = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(300000);
    const QByteArray text = process.readAll();
    if (output)
        *output = text;
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s failed:\n%s", qPrintable(program), text.constData());
        return false;
    }
    return true;
}

#ifdef KORVANE_BINARY
// Runs the built tool in `directory` with `arguments`, through `prefix` (a
// command such as setpriv) when one is given. No time limit: a hang is a
// failure of its own.
inline ToolRun runKorvane(
    const QString &directory, const QStringList &arguments, const QStringList &prefix = {})
{
    const QString tool = QStringLiteral(KORVANE_BINARY);
    QProcess process;
    process.setWorkingDirectory(directory);
    if (prefix.isEmpty())
        process.start(tool, arguments);
    else
        process.start(prefix.first(), prefix.mid(1) + QStringList { tool } + arguments);
    process.closeWriteChannel();
    ToolRun run;
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return run;
#ifdef Q_OS_WIN
    waitUntilUnused(directory);
#endif
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}
#endif

// mapReply() as the pass's suites run it. They run twice: as a run maps
// files, and (KORVANE_TEST_STREAMED set) with every file read, judged and
// mapped a piece at a time, in pieces of a few bytes, which must come to the
// same, failures and recoveries alike.
inline bool mapInTest(const MappingPaths &paths, RunOptions options = {},
    ReplyPassReport *report = nullptr, FileSystem *fileSystem = nullptr)
{
    if (qEnvironmentVariableIsSet("KORVANE_TEST_STREAMED")) {
        options.streamedFileBytes = -1;
        options.pieceBytes = 61;
    }
    return mapReply(paths, options, report, fileSystem);
}
