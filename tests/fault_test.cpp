// The built tool under real faults: a file system that fills up, permissions
// that refuse a step, a file that goes away during the pass, links that lead
// nowhere, replies that are not what they claim, runs killed while they hold
// the lock (also in a namespace of another host) and a run as root in a
// user's build directory. Each case checks the exit
// status and message, that every reply file holds either its old bytes or its
// fully mapped bytes, and that no temporary file is left behind. A fault the
// machine cannot make is skipped.
#include "rewrite_rules.h"
#include "run_lock.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString sysroot = QStringLiteral("/opt/sysroots/target");
const QString workspace = QStringLiteral("/home/dev/project");
const QByteArray mappingError = QByteArrayLiteral("Mapping error!\n");

// A reply file with a path for each rule, padded with text no rule touches.
QByteArray replyContent(const QString &name, qsizetype padding = 64)
{
    return "{\"kind\":\"target\",\"name\":\"" + name.toUtf8() + "\",\"paths\":[\"/usr/include/"
        + name.toUtf8()
        + "\",\"/usr/lib64/libx.so\",\"/usr/share/x\",\"/workspace/src/main.cpp\"],\"pad\":\""
        + QByteArray(padding, 'p') + "\"}\n";
}

// What the tool makes of replyContent(): written out by hand, not by the library.
QByteArray mappedContent(QByteArray text)
{
    for (const char *directory : { "/usr/include", "/usr/lib64", "/usr/share" })
        text.replace(directory, QByteArray(sysroot.toUtf8() + directory));
    text.replace("/workspace", workspace.toUtf8());
    return text;
}

#ifdef Q_OS_LINUX
uid_t unprivilegedUid = 0;
gid_t unprivilegedGid = 0;

// Hands the whole tree of `scratch` to the unprivileged user and opens the way
// to it.
bool giveToUnprivilegedUser(const ScratchBuild &scratch)
{
    if (::chmod(QFile::encodeName(scratch.root()).constData(), 0755) != 0)
        return false;
    QStringList paths { scratch.build() };
    QDirIterator it(scratch.build(),
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    for (const QString &path : std::as_const(paths)) {
        if (::lchown(QFile::encodeName(path).constData(), unprivilegedUid, unprivilegedGid) != 0)
            return false;
    }
    return true;
}
#endif

#ifdef Q_OS_LINUX
// strace with `arguments`, ready to run the tool; empty, with `whyNot`, where
// strace is missing or cannot trace.
QStringList straceCommand(const QStringList &arguments, QString &whyNot)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        whyNot = QStringLiteral("needs strace to inject faults");
        return {};
    }
    QProcess probe;
    probe.start(strace,
        { QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
            QStringLiteral("true") });
    if (!probe.waitForFinished(-1) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0) {
        whyNot
            = u"strace cannot trace here: " + QString::fromLocal8Bit(probe.readAllStandardError());
        return {};
    }
    // LeakSanitizer cannot work under ptrace; the other checks still run. The
    // tool's threads are followed: they read and write the files.
    QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    sanitizerOptions += sanitizerOptions.isEmpty() ? "detect_leaks=0" : ":detect_leaks=0";
    return QStringList { strace, QStringLiteral("-E"),
        u"ASAN_OPTIONS=" + QString::fromLocal8Bit(sanitizerOptions), QStringLiteral("-f"),
        QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null") }
    + arguments;
}

// One renameat2 call of a traced run: the name (last path component) it gave
// the new file, and its count among the calls of its thread, 1 for the first:
// the `when` that makes strace's inject= stop at it, as strace counts per
// thread.
struct TracedRename
{
    QString name;
    int countInThread = 0;
};

// Runs the built tool in `directory` under strace and lists its renameat2
// calls, every thread's, in the order they were made, failed ones too. False,
// with `whyNot`, where strace cannot run.
bool traceRenames(const QString &directory, const QStringList &arguments, ToolRun &run,
    QList<TracedRename> &calls, QString &whyNot)
{
    QTemporaryDir scratch;
    const QString trace = scratch.filePath(QStringLiteral("trace"));
    // The last -o is the one strace writes to.
    const QStringList strace = straceCommand(
        { QStringLiteral("-o"), trace, QStringLiteral("-e"), QStringLiteral("trace=renameat2") },
        whyNot);
    if (strace.isEmpty())
        return false;
    run = runKorvane(directory, arguments, strace);
    // "PID renameat2(DIR, "FROM", DIR, "TO", FLAGS) = 0", maybe cut short by
    // "<unfinished ...>"; a path is shown whole, with C escapes.
    static const QRegularExpression call(QStringLiteral(
        R"re(^(\d+) +renameat2\([^,]*, "(?:[^"\\]|\\.)*", [^,]*, "((?:[^"\\]|\\.)*)")re"));
    QMap<QString, int> perThread;
    calls.clear();
    const QList<QByteArray> lines = readFile(trace).split('\n');
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = call.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        const QString path = match.captured(2);
        calls.append({ path.mid(path.lastIndexOf(u'/') + 1), ++perThread[match.captured(1)] });
    }
    return true;
}

// strace made to kill the tool as it enters a renameat2 call, before the
// call is made: the one that `call` (from traceRenames) names, in a run like
// the traced one.
QStringList killingAt(const TracedRename &call, QString &whyNot)
{
    return straceCommand(
        { QStringLiteral("-e"), QStringLiteral("trace=renameat2"), QStringLiteral("-e"),
            u"inject=renameat2:signal=KILL:when=" + QString::number(call.countInThread) },
        whyNot);
}

// The command that runs a program as a container does: in a mount and UTS
// namespace of its own, with its own host name and machine id (bound over
// both places a machine id is read from), on the same files. `scratch` takes
// the machine id's file. Empty, with `whyNot`, where that cannot be made.
QStringList otherHostCommand(const QString &scratch, QString &whyNot)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (::geteuid() != 0 || unshare.isEmpty()) {
        whyNot = QStringLiteral("needs root and unshare (util-linux) for a run on another host");
        return {};
    }
    const QString machineId = scratch + u"/other-machine-id";
    const QByteArray otherId("0123456789abcdef0123456789abcdef\n");
    if (!writeFile(machineId, otherId)) {
        whyNot = u"cannot write " + machineId;
        return {};
    }
    const QString script
        = QStringLiteral("hostname korvane-other-host || exit 1; "
                         "for id in /etc/machine-id /var/lib/dbus/machine-id; do "
                         "if [ -e \"$id\" ]; then mount --bind \"$1\" \"$id\" || exit 1; fi; done; "
                         "shift; exec \"$@\"");
    const QStringList command { unshare, QStringLiteral("-mu"), QStringLiteral("sh"),
        QStringLiteral("-c"), script, QStringLiteral("sh"), machineId };
    QProcess probe;
    probe.start(command.first(),
        command.mid(1)
            + QStringList { QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("hostname && cat /etc/machine-id /var/lib/dbus/machine-id") });
    const QByteArray expected = "korvane-other-host\n" + otherId + otherId;
    if (!probe.waitForFinished(-1) || probe.readAllStandardOutput() != expected) {
        whyNot = u"cannot make a namespace of another host: "
            + QString::fromLocal8Bit(probe.readAllStandardError());
        return {};
    }
    return command;
}

// True when the file at `path` itself belongs to the unprivileged user and
// group; a mismatch is reported.
bool ownedByUnprivilegedUser(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        qWarning("cannot examine %s", qPrintable(path));
        return false;
    }
    if (info.st_uid == unprivilegedUid && info.st_gid == unprivilegedGid)
        return true;
    qWarning("%s belongs to %u:%u", qPrintable(path), info.st_uid, info.st_gid);
    return false;
}
#endif

// The names of the usual reply: a code model, targets and an index.
const QStringList standardReplyNames { QStringLiteral("codemodel-v2-1.json"),
    QStringLiteral("target-a.json"), QStringLiteral("target-b.json"),
    QStringLiteral("target-c.json"), QStringLiteral("index-2024.json") };

// A scratch build with its query and the usual reply.
bool makeStandardBuild(ScratchBuild &scratch)
{
    if (!scratch.isValid() || !scratch.create())
        return false;
    return std::all_of(standardReplyNames.cbegin(), standardReplyNames.cend(),
        [&scratch](const QString &name) { return scratch.addReply(name, replyContent(name)); });
}

QString korvaneBinary()
{
    return QStringLiteral(KORVANE_BINARY);
}

} // namespace

class FaultTest : public QObject
{
    Q_OBJECT

private:
    // The setpriv call that drops root for the permission cases; empty when
    // this test already runs unprivileged. Skips when neither works.
    QStringList m_dropPrivileges;
    bool m_canDropPrivileges = false;
    QString m_whyNoUnprivilegedRun;

    // Checks the reply after a run that failed at `failing` (empty: none did):
    // the files before it hold their mapped bytes, it and the files after it
    // their old ones, and no other file has come or gone.
    void verifyReply(const ScratchBuild &scratch, const QStringList &order, const QString &failing,
        const QStringList &gone = {})
    {
        bool reached = false;
        for (const QString &name : order) {
            if (gone.contains(name)) {
                QVERIFY2(!QFileInfo::exists(scratch.replyFile(name)), qPrintable(name));
                continue;
            }
            reached = reached || name == failing;
            const QByteArray original = scratch.originals().value(name);
            const QByteArray expected = reached ? original : mappedContent(original);
            QCOMPARE(readFile(scratch.replyFile(name)), expected);
        }
        QVERIFY2(failing.isEmpty() || reached, qPrintable(failing));
        QStringList expectedNames = order;
        for (const QString &name : gone)
            expectedNames.removeAll(name);
        expectedNames.sort();
        QCOMPARE(allEntries(scratch.reply()), expectedNames);
        // The record of mapped files may sit beside the reply, but nothing hidden.
        const QStringList besideReply = allEntries(scratch.apiDirectory());
        for (const QString &name : besideReply)
            QVERIFY2(!name.startsWith(u'.'), qPrintable(name));
    }

private Q_SLOTS:
    void initTestCase();

    void diskFillsUp_data();
    void diskFillsUp();

    void permissionFault_data();
    void permissionFault();

    void fileRemovedDuringPass();

    void linksLeadingNowhere_data();
    void linksLeadingNowhere();

    void replyIsPlainFile();

    void foreignCacheReply_data();
    void foreignCacheReply();

    void faultChangesNothing_data();
    void faultChangesNothing();

    void killedAtAnExchange_data();
    void killedAtAnExchange();
    void newFilesAreOnTheDiskBeforeTheirNamesChange();

    void secondRunWaitsForTheFirst_data();
    void secondRunWaitsForTheFirst();
    void killedRunHoldsNoLock_data();
    void killedRunHoldsNoLock();
    void runAsRootKeepsOwners();
    void killedRootRunLeavesNoFileOfRoots_data();
    void killedRootRunLeavesNoFileOfRoots();
    void fileOfAnotherUserSaysWhatToDo_data();
    void fileOfAnotherUserSaysWhatToDo();
    void fileReplacedAfterItWasRead();
    void linkSwappedInIsNotFollowed_data();
    void linkSwappedInIsNotFollowed();

    void verboseTellsWhy();
    void buildOfAnotherUserIsNamed();
};

void FaultTest::initTestCase()
{
    QVERIFY2(QFileInfo(korvaneBinary()).isExecutable(), KORVANE_BINARY);
#ifdef Q_OS_LINUX
    if (::geteuid() != 0) {
        m_canDropPrivileges = true;
        unprivilegedUid = ::geteuid();
        unprivilegedGid = ::getegid();
        return;
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const passwd *nobody = ::getpwnam("nobody");
    if (setpriv.isEmpty() || !nobody) {
        m_whyNoUnprivilegedRun = QStringLiteral("needs setpriv and a user \"nobody\" to drop root");
        return;
    }
    unprivilegedUid = nobody->pw_uid;
    unprivilegedGid = nobody->pw_gid;
    m_dropPrivileges = QStringList { setpriv, u"--reuid=" + QString::number(unprivilegedUid),
        u"--regid=" + QString::number(unprivilegedGid), QStringLiteral("--clear-groups") };
    // The tool and whatever it loads must be reachable by that user.
    QProcess probe;
    probe.start(setpriv,
        m_dropPrivileges.mid(1) + QStringList { korvaneBinary(), QStringLiteral("--version") });
    if (probe.waitForFinished(-1) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0) {
        m_canDropPrivileges = true;
    } else {
        m_whyNoUnprivilegedRun = u"the user \"nobody\" cannot run " + korvaneBinary() + u": "
            + QString::fromLocal8Bit(probe.readAllStandardError());
    }
#else
    m_whyNoUnprivilegedRun = QStringLiteral("dropping privileges needs Linux here");
#endif
}

// A tmpfs so small that the rewrite at `fitting` (0-based in pass order)
// cannot get its new file next to the old one.
void FaultTest::diskFillsUp_data()
{
    QTest::addColumn<int>("fitting");
    QTest::newRow("second rewrite") << 1;
    QTest::newRow("third rewrite") << 2;
}

void FaultTest::diskFillsUp()
{
#ifdef Q_OS_LINUX
    QFETCH(int, fitting);
    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(QDir().mkpath(scratch.build()));
    const QByteArray mountPoint = QFile::encodeName(scratch.build());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755")
        != 0)
        QSKIP(qPrintable(u"cannot mount a tmpfs: " + QString::fromLocal8Bit(std::strerror(errno))));
    const auto unmount = std::unique_ptr<const QByteArray, void (*)(const QByteArray *)>(
        &mountPoint, [](const QByteArray *path) { ::umount2(path->constData(), MNT_DETACH); });

    QVERIFY(scratch.create());
    const QStringList &names = standardReplyNames;
    for (const QString &name : names)
        QVERIFY(writeFile(scratch.replyFile(name), {}));
    const QStringList order = scratch.passOrder();
    QCOMPARE(order.size(), names.size());
    // Sized in pass order: 1.2 MB at `fitting` needs as much again for its new
    // file, more than the 2 MB file system has left; the others are small.
    for (qsizetype i = 0; i < order.size(); ++i)
        QVERIFY(scratch.addReply(
            order.at(i), replyContent(order.at(i), i == fitting ? 1200 * 1024 : 2048)));

    const ToolRun result = runKorvane(scratch.build(), { sysroot, workspace });
    QVERIFY(runFailed(result));
    verifyReply(scratch, order, order.at(fitting));
    QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));
#else
    QSKIP("a file system that fills up needs a Linux tmpfs here");
#endif
}

enum class PermissionFault
{
    ReadOnlyFile,
    UnreadableFile,
    ReplyTakesNoNewFile,
    QueryStays
};

// Faults that come from permission bits, made on files of the unprivileged user.
void FaultTest::permissionFault_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("failing"); // the file the run fails at, if any
    QTest::addColumn<bool>("queryRemoved");

    const QString targetB = QStringLiteral("target-b.json");
    // Replaced like any other, and still read-only: the rename needs only the
    // directory to be writable.
    QTest::newRow("read-only file")
        << int(PermissionFault::ReadOnlyFile) << true << QString() << true;
    // Every file is read before any changes, so nothing changes.
    QTest::newRow("unreadable file")
        << int(PermissionFault::UnreadableFile) << false << QStringLiteral("(first)") << false;
    // Written in place instead, a kill or a reader would see torn files.
    QTest::newRow("reply directory takes no new file")
        << int(PermissionFault::ReplyTakesNoNewFile) << false
        << QStringLiteral("codemodel-v2-1.json") << false;
    QTest::newRow("query directory cannot be removed")
        << int(PermissionFault::QueryStays) << false << QString() << false;
}

void FaultTest::permissionFault()
{
#ifdef Q_OS_LINUX
    QFETCH(int, fault);
    QFETCH(bool, succeeds);
    QFETCH(QString, failing);
    QFETCH(bool, queryRemoved);
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));

    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QStringList order = scratch.passOrder();
    const QString targetB = QStringLiteral("target-b.json");
    const QByteArray targetBPath = QFile::encodeName(scratch.replyFile(targetB));

    switch (PermissionFault(fault)) {
    case PermissionFault::ReadOnlyFile:
        QCOMPARE(::chmod(targetBPath.constData(), 0444), 0);
        break;
    case PermissionFault::UnreadableFile:
        QCOMPARE(::chmod(targetBPath.constData(), 0200), 0);
        break;
    case PermissionFault::ReplyTakesNoNewFile:
        QCOMPARE(::chmod(QFile::encodeName(scratch.reply()).constData(), 0555), 0);
        break;
    case PermissionFault::QueryStays:
        // Its request file cannot be unlinked, so the query directory stays.
        QCOMPARE(
            ::chmod(QFile::encodeName(scratch.query() + u"/client-test").constData(), 0555), 0);
        break;
    }

    QMap<QString, ino_t> inodes;
    QMap<QString, mode_t> modes;
    for (const QString &name : order) {
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(scratch.replyFile(name)).constData(), &info), 0);
        inodes.insert(name, info.st_ino);
        modes.insert(name, info.st_mode);
    }

    const ToolRun result = runKorvane(scratch.build(), { sysroot, workspace }, m_dropPrivileges);
    struct stat targetBInfo;
    QCOMPARE(::lstat(targetBPath.constData(), &targetBInfo), 0);
    if (PermissionFault(fault) == PermissionFault::ReadOnlyFile)
        QCOMPARE(targetBInfo.st_mode & 07777, mode_t(0444));
    // Root again from here on: let the checks read every file back.
    ::chmod(targetBPath.constData(), 0644);
    QVERIFY(succeeds ? runEnded(result, QByteArray(), 0) : runFailed(result));
    // The directory is the user's own but closed: --verbose tells its mode.
    if (PermissionFault(fault) == PermissionFault::ReplyTakesNoNewFile)
        QVERIFY2(result.errors.endsWith("Permission denied (run with --verbose for details)\n"),
            result.errors.constData());
    verifyReply(scratch, order, failing == u"(first)" ? order.first() : failing);
    QCOMPARE(QFileInfo::exists(scratch.query()), !queryRemoved);
    if (PermissionFault(fault) == PermissionFault::QueryStays)
        QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));

    for (const QString &name : order) {
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(scratch.replyFile(name)).constData(), &info), 0);
        if (name != targetB)
            QCOMPARE(info.st_mode, modes.value(name));
        // Without room for a new file the old one stays, never overwritten.
        if (PermissionFault(fault) == PermissionFault::ReplyTakesNoNewFile)
            QCOMPARE(info.st_ino, inodes.value(name));
    }
#else
    QSKIP("permission faults need Linux here");
#endif
}

#ifdef Q_OS_LINUX
namespace {

// Deletes `victim` from the reply when the tool opens `trigger`, or with
// `replacement` puts a new file with that content in its place, as CMake does.
// With fanotify permission events the tool's open waits until that is done;
// with inotify it does not, and `lostRace` tells when the tool got to the
// victim first.
class FileRemover
{
public:
    FileRemover(const QString &directory, const QString &trigger, const QString &victim,
        const QByteArray &replacement = {})
        : m_directory(QFile::encodeName(directory)), m_trigger(QFile::encodeName(trigger)),
          m_victimPath(QFile::encodeName(directory + u'/' + victim)),
          m_victim(QFile::encodeName(victim)), m_replacement(replacement)
    {
        m_fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fd >= 0
            && ::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                   m_directory.constData())
                == 0) {
            m_permissionEvents = true;
        } else {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (m_fd < 0 || ::inotify_add_watch(m_fd, m_directory.constData(), IN_OPEN) < 0)
                return;
        }
        m_watching = true;
        m_thread = std::thread([this] { watch(); });
    }

    ~FileRemover() { stop(); }

    bool isWatching() const { return m_watching; }
    bool waitsForRemoval() const { return m_permissionEvents; }
    bool removed() const { return m_removed; }
    bool lostRace() const { return m_lostRace; }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[8192];
        while (!m_stop) {
            pollfd poller { m_fd, POLLIN, 0 };
            // Wakes now and then to see whether the test is done with it.
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0)
                continue;
            if (m_permissionEvents)
                handlePermissionEvents(buffer, length);
            else
                handleOpenEvents(buffer, length);
        }
    }

    void opened(const QByteArray &name)
    {
        if (name == m_trigger && !m_removed && !m_replacement.isEmpty()) {
            // Made outside the watched directory: an open there would wait on
            // this very thread.
            const QString newFile = QFile::decodeName(m_directory) + u"/../replacement.new";
            m_removed = writeFile(newFile, m_replacement)
                && ::rename(QFile::encodeName(newFile).constData(), m_victimPath.constData()) == 0;
        } else if (name == m_trigger && !m_removed) {
            m_removed = ::unlink(m_victimPath.constData()) == 0;
        } else if (name == m_victim && !m_removed && m_replacement.isEmpty()) {
            m_lostRace = true;
        }
    }

    void handlePermissionEvents(const char *buffer, ssize_t length)
    {
        fanotify_event_metadata event;
        for (ssize_t offset = 0; length - offset >= ssize_t(sizeof event);
             offset += ssize_t(event.event_len)) {
            std::memcpy(&event, buffer + offset, sizeof event);
            if (event.event_len < sizeof event)
                break;
            if (event.fd < 0)
                continue;
            char target[4096];
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(event.fd);
            const ssize_t size = ::readlink(link.constData(), target, sizeof target);
            if (size > 0) {
                const QByteArray path(target, size);
                opened(path.mid(path.lastIndexOf('/') + 1));
            }
            const fanotify_response response { event.fd, FAN_ALLOW };
            if (::write(m_fd, &response, sizeof response) < 0)
                m_lostRace = true;
            ::close(event.fd);
        }
    }

    void handleOpenEvents(const char *buffer, ssize_t length)
    {
        for (ssize_t offset = 0; offset < length;) {
            auto *event
                = static_cast<const inotify_event *>(static_cast<const void *>(buffer + offset));
            if (event->len > 0)
                opened(QByteArray(event->name));
            offset += ssize_t(sizeof(inotify_event) + event->len);
        }
    }

    QByteArray m_directory;
    QByteArray m_trigger;
    QByteArray m_victimPath;
    QByteArray m_victim;
    QByteArray m_replacement;
    int m_fd = -1;
    bool m_permissionEvents = false;
    bool m_watching = false;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_removed { false };
    std::atomic<bool> m_lostRace { false };
    std::thread m_thread;
};

} // namespace
#endif

// The index file goes away once the tool has listed the reply and opened the
// first file. It cannot be read, so the pass fails before any file changes; it
// must not come back as a new, empty file.
void FaultTest::fileRemovedDuringPass()
{
#ifdef Q_OS_LINUX
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    const QString victim = order.last();
    QVERIFY(victim.startsWith(u"index-"));

    FileRemover remover(scratch.reply(), order.first(), victim);
    if (!remover.isWatching())
        QSKIP("neither fanotify nor inotify can watch the reply directory");
    if (!remover.waitsForRemoval())
        qInfo("no fanotify permission events here; inotify may lose the race");
    // One thread reads the files in the order of the pass.
    const ToolRun result
        = runKorvane(scratch.build(), { QStringLiteral("--jobs=1"), sysroot, workspace });
    remover.stop();
    if (remover.lostRace())
        QSKIP("inotify only: the tool opened the index file before it could be removed");
    QVERIFY(remover.removed());

    QVERIFY(runFailed(result));
    verifyReply(scratch, order, order.first(), { victim });
    QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));
#else
    QSKIP("watching the tool's opens needs Linux here");
#endif
}

// Links that the pass must not follow into a failure: the listing leaves them
// out, the run succeeds and the links stay as they were.
void FaultTest::linksLeadingNowhere_data()
{
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("targets");

    QTest::newRow("dangling link") << QStringList { QStringLiteral("dangling.json") }
                                   << QStringList { QStringLiteral("missing.json") };
    QTest::newRow("self loop") << QStringList { QStringLiteral("self.json") }
                               << QStringList { QStringLiteral("self.json") };
    QTest::newRow("loop of two") << QStringList {
        QStringLiteral("loop-a.json"), QStringLiteral("loop-b.json")
    } << QStringList { QStringLiteral("loop-b.json"), QStringLiteral("loop-a.json") };
    QTest::newRow("dangling index link") << QStringList { QStringLiteral("index-old.json") }
                                         << QStringList { QStringLiteral("../gone/index.json") };
}

void FaultTest::linksLeadingNowhere()
{
#ifdef Q_OS_LINUX
    QFETCH(QStringList, links);
    QFETCH(QStringList, targets);
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    for (qsizetype i = 0; i < links.size(); ++i)
        QVERIFY(QFile::link(targets.at(i), scratch.replyFile(links.at(i))));

    const ToolRun result = runKorvane(scratch.build(), { sysroot, workspace });
    QVERIFY(runEnded(result, QByteArray(), 0));
    QVERIFY(!QFileInfo::exists(scratch.query()));

    for (const QString &name : order)
        QCOMPARE(readFile(scratch.replyFile(name)), mappedContent(scratch.originals().value(name)));
    QStringList expectedNames = order + links;
    expectedNames.sort();
    QCOMPARE(allEntries(scratch.reply()), expectedNames);
    for (qsizetype i = 0; i < links.size(); ++i) {
        const QByteArray link = QFile::encodeName(scratch.replyFile(links.at(i)));
        char target[4096];
        const ssize_t size = ::readlink(link.constData(), target, sizeof target);
        QCOMPARE(QByteArray(target, size < 0 ? 0 : size), QFile::encodeName(targets.at(i)));
    }
    QVERIFY(!QFileInfo::exists(scratch.replyFile(QStringLiteral("missing.json"))));
    QVERIFY(!QFileInfo::exists(scratch.root() + u"/build/.cmake/api/v1/gone"));
#else
    QSKIP("symbolic links need Linux here");
#endif
}

// A plain file where the reply directory belongs: nothing to map, so the run
// only removes the query and succeeds, and the file stays as it was.
void FaultTest::replyIsPlainFile()
{
    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(QDir().mkpath(scratch.query() + u"/client-test"));
    const QByteArray content = replyContent(QStringLiteral("reply"));
    QVERIFY(writeFile(scratch.reply(), content));

    const ToolRun result = runKorvane(scratch.build(), { sysroot, workspace });
    QVERIFY(runEnded(result, QByteArray(), 0));
    QVERIFY(!QFileInfo::exists(scratch.query()));
    QVERIFY(QFileInfo(scratch.reply()).isFile());
    QCOMPARE(readFile(scratch.reply()), content);
    for (const QString &name : allEntries(scratch.apiDirectory()))
        QVERIFY2(!name.startsWith(u'.'), qPrintable(name));
}

// A cache reply that is not of the cache kind fails the pass at that file,
// which stays byte for byte.
void FaultTest::foreignCacheReply_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("code model kind") << QByteArray(
        "{\"kind\":\"codemodel\",\"entries\":[{\"name\":\"X\",\"value\":\"/usr/include\"}]}\n");
    QTest::newRow("kind in other case") << QByteArray(
        "{\"kind\":\"Cache\",\"entries\":[{\"name\":\"X\",\"value\":\"/usr/include\"}]}\n");
    QTest::newRow("kind not a string") << QByteArray("{\"kind\":1,\"entries\":[]}\n");
    QTest::newRow("no kind") << QByteArray(
        "{\"entries\":[{\"name\":\"X\",\"value\":\"/usr/lib\"}]}\n");
    QTest::newRow("array") << QByteArray("[{\"kind\":\"cache\"}]\n");
    QTest::newRow("not JSON") << QByteArray("kind: cache\nvalue: /usr/include /workspace\n");
    QTest::newRow("cut short") << QByteArray(
        "{\"kind\":\"cache\",\"entries\":[{\"name\":\"X\",\"value\":\"/usr/i");
    QTest::newRow("empty") << QByteArray();
}

void FaultTest::foreignCacheReply()
{
    QFETCH(QByteArray, content);
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QString cache = QStringLiteral("cache-v2-1.json");
    QVERIFY(scratch.addReply(cache, content));
    const QStringList order = scratch.passOrder();

    const ToolRun result = runKorvane(scratch.build(), { sysroot, workspace });
    QVERIFY(runFailed(result));
    verifyReply(scratch, order, cache);
    QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));
}

// A fault in a run after a first one mapped the reply and CMake then wrote two
// files afresh: the run fails and changes nothing, and the next run maps each
// file exactly once. A fault is a system call that strace makes fail (by name,
// restricted to one path), or a mode that shuts the unprivileged user out.
void FaultTest::faultChangesNothing_data()
{
    QTest::addColumn<QString>("path"); // below the API directory
    QTest::addColumn<QString>("injection"); // a strace -e inject= argument, or none
    QTest::addColumn<int>("mode"); // a mode for `path` instead, run as the unprivileged user
    QTest::addColumn<bool>("mapsFiles"); // the fault comes after the files are mapped

    const QString reply = QStringLiteral("reply");
    const QString record = QStringLiteral("korvane-mapped");
    QTest::newRow("reply unreadable, 0311") << reply << QString() << 0311 << false;
    QTest::newRow("reply unreadable, 0300") << reply << QString() << 0300 << false;
    QTest::newRow("record unreadable, 0200") << record << QString() << 0200 << false;
    QTest::newRow("reply open fails, EMFILE")
        << reply << QStringLiteral("openat,openat2:error=EMFILE") << 0 << false;
    QTest::newRow("reply listing fails, EIO")
        << reply << QStringLiteral("getdents64:error=EIO") << 0 << false;
    QTest::newRow("reply listing fails on the second call, EIO")
        << reply << QStringLiteral("getdents64:error=EIO:when=2") << 0 << false;
    QTest::newRow("record open fails, EMFILE")
        << record << QStringLiteral("openat,openat2:error=EMFILE") << 0 << false;
    QTest::newRow("record read fails, EIO")
        << record << QStringLiteral("read:error=EIO") << 0 << false;
    QTest::newRow("reply file open fails, EMFILE")
        << QStringLiteral("reply/target-a.json") << QStringLiteral("openat,openat2:error=EMFILE")
        << 0 << false;
    QTest::newRow("query cannot be examined, EIO")
        << QStringLiteral("query") << QStringLiteral("statx,newfstatat:error=EIO:when=1") << 0
        << true;
}

void FaultTest::faultChangesNothing()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, path);
    QFETCH(QString, injection);
    QFETCH(int, mode);
    QFETCH(bool, mapsFiles);
    QStringList prefix;
    if (!injection.isEmpty()) {
        QString whyNot;
        prefix = straceCommand({ QStringLiteral("-P"), QString(), QStringLiteral("-P"), QString(),
                                   QStringLiteral("-e"), u"inject=" + injection },
            whyNot);
        if (prefix.isEmpty())
            QSKIP(qPrintable(whyNot));
    } else if (!m_canDropPrivileges) {
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    } else {
        prefix = m_dropPrivileges;
    }

    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QStringList order = scratch.passOrder();
    QVERIFY(runEnded(runKorvane(scratch.build(), { sysroot, workspace }), QByteArray(), 0));
    // CMake writes two files again and a new query; the rest it keeps.
    const QStringList fresh { QStringLiteral("target-a.json"), QStringLiteral("index-2024.json") };
    for (const QString &name : fresh)
        QVERIFY(writeFile(scratch.replyFile(name), scratch.originals().value(name)));
    QVERIFY(writeFile(scratch.query() + u"/client-test/query.json", "{}"));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QString recordPath = scratch.apiDirectory() + u"/korvane-mapped";
    const QByteArray record = readFile(recordPath);

    const QString target = scratch.apiDirectory() + u'/' + path;
    struct stat targetInfo;
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &targetInfo), 0);
    if (injection.isEmpty()) {
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(mode)), 0);
    } else {
        // As the tool names it: by its path where one call opens it (openat2)
        // and where a call takes its handle, by its name where a call is
        // relative to its directory's handle.
        const qsizetype first = prefix.indexOf(QStringLiteral("-P"));
        prefix[first + 1] = u".cmake/api/v1/" + path;
        prefix[first + 3] = path.mid(path.lastIndexOf(u'/') + 1);
    }
    ToolRun faulty = runKorvane(scratch.build(), { sysroot, workspace }, prefix);
    // strace says where it found the path; the tool's own output follows.
    if (!injection.isEmpty() && faulty.errors.contains("Requested path"))
        faulty.errors = faulty.errors.mid(faulty.errors.indexOf('\n') + 1);
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), targetInfo.st_mode & 07777), 0);
    QVERIFY(runFailed(faulty));
    for (const QString &name : order) {
        const QByteArray original = scratch.originals().value(name);
        const bool mapped = mapsFiles || !fresh.contains(name);
        QCOMPARE(readFile(scratch.replyFile(name)), mapped ? mappedContent(original) : original);
    }
    if (!mapsFiles)
        QCOMPARE(readFile(recordPath), record);
    QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));

    QVERIFY(runEnded(runKorvane(scratch.build(), { sysroot, workspace }), QByteArray(), 0));
    verifyReply(scratch, order, QString());
    QVERIFY(!QFileInfo::exists(scratch.query()));
#else
    QSKIP("these faults need Linux here");
#endif
}

// A run killed at the exchange that would put `victim` in place, after the
// record took the entries of its batch: the files before it hold their mapped
// bytes, it and the files after it their old ones, and the next run maps each
// of those exactly once. These files are named by hand, so only the record
// tells the next run which of them are mapped.
void FaultTest::killedAtAnExchange_data()
{
    QTest::addColumn<QString>("victim");
    QTest::newRow("the first exchange") << QStringLiteral("codemodel-v2-1.json");
    QTest::newRow("an exchange in the middle") << QStringLiteral("target-b.json");
    QTest::newRow("the exchange of the index") << QStringLiteral("index-2024.json");
}

void FaultTest::killedAtAnExchange()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, victim);
    // Host paths that start with paths the rules map, so that a second run
    // that maps a file again changes it.
    const QStringList arguments { QStringLiteral("/usr/include/sysroots/target"),
        QStringLiteral("/workspace/host") };

    // A clean run gives the mapped bytes and the order of the exchanges.
    ScratchBuild clean;
    QVERIFY(makeStandardBuild(clean));
    ToolRun traced;
    QList<TracedRename> exchanges;
    QString whyNot;
    if (!traceRenames(clean.build(), arguments, traced, exchanges, whyNot))
        QSKIP(qPrintable(whyNot));
    QVERIFY(runEnded(traced, QByteArray(), 0));
    const QMap<QString, QByteArray> mapped = readDirectory(clean.reply());
    const auto killedAt = std::find_if(exchanges.cbegin(), exchanges.cend(),
        [&victim](const TracedRename &exchange) { return exchange.name == victim; });
    QVERIFY2(killedAt != exchanges.cend(), qPrintable(victim + u" was put in place otherwise"));
    QStringList replaced;
    for (auto it = exchanges.cbegin(); it != killedAt; ++it)
        replaced.append(it->name);

    ScratchBuild killed;
    QVERIFY(makeStandardBuild(killed));
    const ToolRun run = runKorvane(killed.build(), arguments, killingAt(*killedAt, whyNot));
    QCOMPARE(run.exitStatus, QProcess::CrashExit);
    for (const QString &name : killed.passOrder()) {
        const QByteArray expected
            = replaced.contains(name) ? mapped.value(name) : killed.originals().value(name);
        QCOMPARE(readFile(killed.replyFile(name)), expected);
    }

    QVERIFY(runEnded(runKorvane(killed.build(), arguments), QByteArray(), 0));
    const QMap<QString, QByteArray> after = readDirectory(killed.reply());
    QCOMPARE(after.keys(), mapped.keys());
    for (auto it = mapped.cbegin(); it != mapped.cend(); ++it)
        QCOMPARE(after.value(it.key()), it.value());
    QVERIFY(!QFileInfo::exists(killed.query()));

    // A second mapping changes each file: the check above would see one.
    const MappingPaths paths { arguments.at(0), arguments.at(1) };
    for (auto it = mapped.cbegin(); it != mapped.cend(); ++it) {
        QByteArray again = it.value();
        mapReplyUtf8(paths, again);
        QVERIFY2(again != it.value(), qPrintable(it.key()));
    }
#else
    QSKIP("killing the tool at a system call needs Linux here");
#endif
}

// Each new file's data is waited for before a rename gives it its target's
// name: without the wait the exchange may reach the disk before the data, and
// a power cut then leaves an empty file. A loop device finishes the writeback
// before the cut, so only the system calls show it.
void FaultTest::newFilesAreOnTheDiskBeforeTheirNamesChange()
{
#ifdef Q_OS_LINUX
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QTemporaryDir traced;
    const QString trace = traced.filePath(QStringLiteral("trace"));
    QString whyNot;
    // -y: each descriptor with the path of its file.
    const QStringList strace
        = straceCommand({ QStringLiteral("-y"), QStringLiteral("-o"), trace, QStringLiteral("-e"),
                            QStringLiteral("trace=sync_file_range,fdatasync,"
                                           "fsync,renameat,renameat2") },
            whyNot);
    if (strace.isEmpty())
        QSKIP(qPrintable(whyNot));
    QVERIFY(runEnded(runKorvane(scratch.build(), { sysroot, workspace }, strace), QByteArray(), 0));

    // "PID sync_file_range(FD</path>, 0, 0, FLAGS) = 0", "PID fdatasync(FD</path>) = 0"
    // and "PID renameat2(FD</directory>, "FROM", ...", maybe cut short by
    // "<unfinished ...>"; a wait on a file that has no writeback is a sync.
    const char *const waitCall
        = R"re(^\d+ +(?:sync_file_range\(\d+<([^>]*)>, \d+, \d+, [A-Z_|]*SYNC_FILE_RANGE_WAIT_AFTER|f(?:data)?sync\(\d+<([^>]*)>))re";
    const char *const renameCall = R"re(^\d+ +renameat2?\(\d+<[^>]*>, "((?:[^"\\]|\\.)*)")re";
    const QRegularExpression wait(QString::fromLatin1(waitCall));
    const QRegularExpression rename(QString::fromLatin1(renameCall));
    const auto nameIn = [](const QString &path) { return path.mid(path.lastIndexOf(u'/') + 1); };
    QSet<QString> waitedFor;
    int renamed = 0;
    const QList<QByteArray> lines = readFile(trace).split('\n');
    for (const QByteArray &line : lines) {
        const QString call = QString::fromUtf8(line);
        const QRegularExpressionMatch waited = wait.match(call);
        if (waited.hasMatch()) {
            waitedFor.insert(nameIn(waited.captured(1) + waited.captured(2)));
            continue;
        }
        const QRegularExpressionMatch renaming = rename.match(call);
        const QString name = nameIn(renaming.captured(1));
        if (!renaming.hasMatch() || !isTemporaryFileName(name))
            continue;
        ++renamed;
        QVERIFY2(
            waitedFor.contains(name), qPrintable(u"renamed before it was on the disk: " + call));
    }
    QVERIFY2(renamed >= standardReplyNames.size(), qPrintable(QString::number(renamed)));
#else
    QSKIP("reading the system calls needs Linux here");
#endif
}

// Two runs at once in one build directory: the second waits for the lock of
// the first, then finds everything mapped.
void FaultTest::secondRunWaitsForTheFirst_data()
{
    QTest::addColumn<bool>("otherHost");
    QTest::newRow("a first run in this process") << false;
    // A run in a container shares the build directory, not the host name or
    // the machine id.
    QTest::newRow("a first run on another host") << true;
}

void FaultTest::secondRunWaitsForTheFirst()
{
#ifdef Q_OS_LINUX
    QFETCH(bool, otherHost);
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    // This test, or a holder it starts, stands in for the first run: it holds
    // the lock the tool takes.
    const QString lockPath = scratch.apiDirectory() + u"/korvane.lock";
    RunLock firstRun;
    QProcess holder;
    if (otherHost) {
        QString whyNot;
        const QStringList command = otherHostCommand(scratch.root(), whyNot);
        if (command.isEmpty())
            QSKIP(qPrintable(whyNot));
        const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
        if (flock.isEmpty())
            QSKIP("needs flock (util-linux) to hold the lock on another host");
        // Holds it until its input ends.
        holder.start(command.first(),
            command.mid(1)
                + QStringList { flock, lockPath, QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("echo locked && exec cat") });
        while (!holder.canReadLine() && holder.waitForReadyRead(-1)) { }
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));
    } else {
        FileError error;
        QVERIFY2(firstRun.acquire(lockPath, 0, error), qPrintable(error.text()));
    }
    const int watch = ::inotify_init1(IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(::inotify_add_watch(
                watch, QFile::encodeName(scratch.apiDirectory()).constData(), IN_OPEN | IN_ONLYDIR)
        >= 0);

    QProcess second;
    second.setWorkingDirectory(scratch.build());
    second.start(korvaneBinary(), { sysroot, workspace });
    QVERIFY(second.waitForStarted(-1));
    // The waiting run opens the lock file to take the lock.
    bool sawLockOpen = false;
    alignas(inotify_event) char buffer[4096];
    while (!sawLockOpen) {
        pollfd poller { watch, POLLIN, 0 };
        if (::poll(&poller, 1, 60000) <= 0)
            break;
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            auto *event
                = static_cast<const inotify_event *>(static_cast<const void *>(buffer + offset));
            sawLockOpen
                = sawLockOpen || (event->len > 0 && QByteArray(event->name) == "korvane.lock");
            offset += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    QVERIFY2(sawLockOpen, "the second run never opened the lock");
    QVERIFY2(!second.waitForFinished(2000), "the second run did not wait");
    for (const QString &name : order)
        QCOMPARE(readFile(scratch.replyFile(name)), scratch.originals().value(name));

    if (otherHost) {
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(-1));
        QCOMPARE(holder.exitCode(), 0);
    } else {
        firstRun.release();
    }
    QVERIFY(second.waitForFinished(-1));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAll(), QByteArray());
    verifyReply(scratch, order, QString());
#else
    QSKIP("watching the lock needs Linux here");
#endif
}

// A run killed while it holds the lock, or before it could write anything:
// the next run, on this host, takes the lock at once and maps the reply.
void FaultTest::killedRunHoldsNoLock_data()
{
    QTest::addColumn<bool>("otherHost");
    // Where strace injects, or everywhere: the path, and its name for the
    // calls relative to its directory's handle.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("injection");
    // A container killed or torn down mid-run.
    QTest::newRow("killed on another host while it maps")
        << true << QStringLiteral(".cmake/api/v1/reply/target-a.json")
        << QStringLiteral("openat,openat2:signal=KILL");
    // Once, this left an empty lock file that never counted as stale.
    QTest::newRow("killed at its first write")
        << false << QString() << QStringLiteral("write:signal=KILL:when=1");
}

void FaultTest::killedRunHoldsNoLock()
{
#ifdef Q_OS_LINUX
    QFETCH(bool, otherHost);
    QFETCH(QString, path);
    QFETCH(QString, injection);
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    QString whyNot;
    QStringList prefix;
    if (otherHost) {
        prefix = otherHostCommand(scratch.root(), whyNot);
        if (prefix.isEmpty())
            QSKIP(qPrintable(whyNot));
    }
    QStringList injecting { QStringLiteral("-e"), u"inject=" + injection };
    if (!path.isEmpty())
        injecting += QStringList { QStringLiteral("-P"), path, QStringLiteral("-P"),
            path.mid(path.lastIndexOf(u'/') + 1) };
    const QStringList strace = straceCommand(injecting, whyNot);
    if (strace.isEmpty())
        QSKIP(qPrintable(whyNot));

    const ToolRun killed = runKorvane(scratch.build(), { sysroot, workspace }, prefix + strace);
    QCOMPARE(killed.exitStatus, QProcess::CrashExit);
    const ToolRun next = runKorvane(scratch.build(), { sysroot, workspace });
    QVERIFY(runEnded(next, QByteArray(), 0));
    verifyReply(scratch, order, QString());
    QVERIFY(!QFileInfo::exists(scratch.query()));
#else
    QSKIP("injecting a kill needs Linux and strace here");
#endif
}

// A run as root in a user's build directory, a configure by the user, then
// the user's own run: every file the runs replace or make stays the user's,
// so the user's run can write them all.
void FaultTest::runAsRootKeepsOwners()
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        QSKIP("needs root, to run as root in another user's build directory");
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(copyTree(QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build"), scratch.build()));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QMap<QString, QByteArray> configured = readDirectory(scratch.reply());
    const QString recordPath = scratch.apiDirectory() + u"/korvane-mapped";
    const QString lockPath = scratch.apiDirectory() + u"/korvane.lock";
    const auto verifyOwners = [&] {
        for (const QString &name : allEntries(scratch.reply()))
            QVERIFY(ownedByUnprivilegedUser(scratch.replyFile(name)));
        QVERIFY(ownedByUnprivilegedUser(recordPath));
        QVERIFY(ownedByUnprivilegedUser(lockPath));
    };

    QVERIFY(runEnded(runKorvane(scratch.build(), { sysroot, workspace }), QByteArray(), 0));
    verifyOwners();
    if (QTest::currentTestFailed())
        return;

    // CMake, run by the user, writes the entry point and the code model afresh.
    QStringList fresh;
    for (auto it = configured.cbegin(); it != configured.cend(); ++it) {
        if (it.key().startsWith(u"index-") || it.key().startsWith(u"codemodel-"))
            fresh.append(it.key());
    }
    QCOMPARE(fresh.size(), 2);
    for (const QString &name : std::as_const(fresh)) {
        const QString path = scratch.replyFile(name);
        QVERIFY(readFile(path) != configured.value(name));
        QVERIFY(QFile::remove(path));
        QVERIFY(writeFile(path, configured.value(name)));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), unprivilegedUid, unprivilegedGid), 0);
    }
    // A file of root's that the user may write, as in a shared build
    // directory: the user's run cannot hand on root's owner, and that is no
    // failure; its new file is the user's.
    const QByteArray shared = QFile::encodeName(scratch.replyFile(fresh.first()));
    QCOMPARE(::chown(shared.constData(), 0, 0), 0);
    QCOMPARE(::chmod(shared.constData(), 0666), 0);

    QVERIFY(runEnded(
        runKorvane(scratch.build(), { sysroot, workspace }, m_dropPrivileges), QByteArray(), 0));
    verifyOwners();
    for (const QString &name : std::as_const(fresh))
        QVERIFY2(readFile(scratch.replyFile(name)) != configured.value(name), qPrintable(name));
#else
    QSKIP("owners need Linux here");
#endif
}

// A run as root in a user's build directory, killed as it hands a file that it
// made (the lock, the record) to the directory's owner, under umask 077: no
// file of root's stands under their names, and the user's own run maps the
// reply.
void FaultTest::killedRootRunLeavesNoFileOfRoots_data()
{
    QTest::addColumn<bool>("lockThere");
    QTest::newRow("as it makes the lock") << false;
    QTest::newRow("as it makes the record") << true;
}

void FaultTest::killedRootRunLeavesNoFileOfRoots()
{
#ifdef Q_OS_LINUX
    QFETCH(bool, lockThere);
    if (::geteuid() != 0)
        QSKIP("needs root, to run as root in another user's build directory");
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    const QString lockPath = scratch.apiDirectory() + u"/korvane.lock";
    const QString recordPath = scratch.apiDirectory() + u"/korvane-mapped";
    if (lockThere)
        QVERIFY(writeFile(lockPath, QByteArray()));
    QVERIFY(giveToUnprivilegedUser(scratch));
    // Reply files of root's need no new owner: the first file the run hands
    // on is the lock, or where that is there, the record.
    for (const QString &name : order)
        QCOMPARE(::chown(QFile::encodeName(scratch.replyFile(name)).constData(), 0, 0), 0);
    QString whyNot;
    const QStringList strace = straceCommand(
        { QStringLiteral("-e"), QStringLiteral("inject=fchown:signal=KILL:when=1") }, whyNot);
    if (strace.isEmpty())
        QSKIP(qPrintable(whyNot));

    const mode_t umask = ::umask(077);
    const ToolRun killed = runKorvane(scratch.build(), { sysroot, workspace }, strace);
    ::umask(umask);
    QCOMPARE(killed.exitStatus, QProcess::CrashExit);
    for (const QString &path : { lockPath, recordPath }) {
        if (QFileInfo::exists(path))
            QVERIFY(ownedByUnprivilegedUser(path));
    }
    const ToolRun next = runKorvane(
        scratch.build(), { QStringLiteral("--verbose"), sysroot, workspace }, m_dropPrivileges);
    QVERIFY2(next.exitCode == 0, next.errors.constData());
    verifyReply(scratch, order, QString());
#else
    QSKIP("owners need Linux here");
#endif
}

// A lock or record of another user's, which this user may not open (left by
// an older version's run as root): the run says whose it is and what to do,
// and changes nothing.
void FaultTest::fileOfAnotherUserSaysWhatToDo_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("advice");
    QTest::newRow("the lock") << QStringLiteral("korvane.lock")
                              << QStringLiteral("remove it, then run again");
    QTest::newRow("the record") << QStringLiteral("korvane-mapped")
                                << QStringLiteral("give it to %1 (as root: chown %2 "
                                                  ".cmake/api/v1/korvane-mapped), then run again");
}

void FaultTest::fileOfAnotherUserSaysWhatToDo()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, name);
    QFETCH(QString, advice);
    if (::geteuid() != 0)
        QSKIP("needs root, to leave a file of root's in another user's build directory");
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    QVERIFY(giveToUnprivilegedUser(scratch));
    QVERIFY(runEnded(
        runKorvane(scratch.build(), { sysroot, workspace }, m_dropPrivileges), QByteArray(), 0));
    const QMap<QString, QByteArray> mapped = readDirectory(scratch.reply());
    QVERIFY(scratch.addReply(QStringLiteral("target-d.json"), replyContent(QStringLiteral("d"))));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QByteArray path = QFile::encodeName(scratch.apiDirectory() + u'/' + name);
    QCOMPARE(::chown(path.constData(), 0, 0), 0);
    QCOMPARE(::chmod(path.constData(), 0600), 0);

    const ToolRun run = runKorvane(
        scratch.build(), { QStringLiteral("--verbose"), sysroot, workspace }, m_dropPrivileges);
    QCOMPARE(run.output, mappingError);
    QCOMPARE(run.exitCode, 1);
    const struct passwd *user = ::getpwuid(unprivilegedUid);
    QVERIFY(user);
    const QString userName = QString::fromLocal8Bit(user->pw_name);
    const QString expected = u"it belongs to root (uid 0), not to " + userName + u" (uid "
        + QString::number(unprivilegedUid) + u"): "
        + QString(advice)
              .replace(QStringLiteral("%1"), userName)
              .replace(QStringLiteral("%2"), QString::number(unprivilegedUid));
    QVERIFY2(QString::fromLocal8Bit(run.errors).contains(expected), run.errors.constData());
    QMap<QString, QByteArray> unchanged = mapped;
    unchanged.insert(QStringLiteral("target-d.json"), replyContent(QStringLiteral("d")));
    QCOMPARE(readDirectory(scratch.reply()), unchanged);
#else
    QSKIP("owners need Linux here");
#endif
}

// CMake puts a new file in the place of one the tool has read and not yet
// written: the new file stays, and the run fails before writing any other.
void FaultTest::fileReplacedAfterItWasRead()
{
#ifdef Q_OS_LINUX
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    const QStringList order = scratch.passOrder();
    const QString victim = order.first();
    const QByteArray newer = replyContent(QStringLiteral("newer"));
    FileRemover replacer(scratch.reply(), QStringLiteral("target-c.json"), victim, newer);
    if (!replacer.waitsForRemoval())
        QSKIP("needs fanotify permission events (root) to replace the file at the right moment");
    const ToolRun result
        = runKorvane(scratch.build(), { QStringLiteral("--jobs=1"), sysroot, workspace });
    replacer.stop();
    QVERIFY(replacer.removed());

    QVERIFY(runFailed(result));
    QCOMPARE(readFile(scratch.replyFile(victim)), newer);
    for (const QString &name : order.mid(1))
        QCOMPARE(readFile(scratch.replyFile(name)), scratch.originals().value(name));
    QVERIFY(QFileInfo::exists(scratch.query() + u"/client-test/query.json"));
#else
    QSKIP("watching the tool's opens needs Linux here");
#endif
}

#ifdef Q_OS_LINUX
namespace {

// Puts a symbolic link to `outside` at `victim` when the tool opens a file or
// directory named `trigger` in `directory` or in its parent (a `trigger` that
// ends in '*', as "v1/.korvane-*": the first whose directory's name and own
// name start so); the tool's open waits until it is there. A directory victim is renamed away (to
// its name with ".moved") and copied to `outside` first, and the swapper watches the copy from then
// on. Needs fanotify permission events (root).
class LinkSwapper
{
public:
    // Watches the opens of what is in each of `watched`.
    LinkSwapper(const QStringList &watched, const QString &trigger, const QString &victim,
        const QString &outside)
        : m_trigger(QFile::encodeName(trigger)), m_victim(QFile::encodeName(victim)),
          m_outside(QFile::encodeName(outside)),
          m_staging(QFile::encodeName(QFileInfo(outside).path() + u"/.staged-link"))
    {
        m_fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fd < 0)
            return;
        for (const QString &marked : watched) {
            if (::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR,
                    AT_FDCWD, QFile::encodeName(marked).constData())
                != 0)
                return;
        }
        m_watching = true;
        m_thread = std::thread([this] { watch(); });
    }
    ~LinkSwapper()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_changes >= 0)
            ::close(m_changes);
    }

    bool isWatching() const { return m_watching; }
    bool swapped() const { return m_swapped; }
    // For a directory victim: its copy as it was when the link went in, and
    // the names made, written or removed in it since.
    QMap<QString, QByteArray> copyAtSwap() const { return m_copyAtSwap; }
    QStringList changesInCopy() const
    {
        QStringList names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t length;
             m_changes >= 0 && (length = ::read(m_changes, buffer, sizeof buffer)) > 0;) {
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = static_cast<const inotify_event *>(
                    static_cast<const void *>(buffer + offset));
                names << QString::fromUtf8(event->len > 0 ? event->name : "");
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    // Copies the directory victim to `outside` and moves it away, so that the
    // link can take its name; the copy is read with no more events to answer.
    bool moveDirectoryAway()
    {
        const QString victim = QFile::decodeName(m_victim);
        const QString outside = QFile::decodeName(m_outside);
        if (::fanotify_mark(m_fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0
            || !copyTree(victim, outside)
            || ::rename(m_victim.constData(), QByteArray(m_victim + ".moved").constData()) != 0)
            return false;
        m_copyAtSwap = treeOf(outside);
        m_changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        QStringList directories { outside };
        QDirIterator it(outside, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            directories << it.next();
        for (const QString &directory : std::as_const(directories)) {
            if (::inotify_add_watch(m_changes, QFile::encodeName(directory).constData(),
                    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
                        | IN_ATTRIB | IN_DELETE_SELF)
                < 0)
                return false;
        }
        return true;
    }

    bool isTrigger(const QByteArray &path) const
    {
        if (!m_trigger.endsWith('*'))
            return path.mid(path.lastIndexOf('/') + 1) == m_trigger;
        const qsizetype name = path.lastIndexOf('/');
        return name > 0
            && path.mid(path.lastIndexOf('/', name - 1) + 1).startsWith(m_trigger.chopped(1));
    }

    void watch()
    {
        alignas(fanotify_event_metadata) char buffer[8192];
        while (!m_stop) {
            pollfd poller { m_fd, POLLIN, 0 };
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            fanotify_event_metadata event;
            for (ssize_t offset = 0; length - offset >= ssize_t(sizeof event);
                 offset += ssize_t(event.event_len)) {
                std::memcpy(&event, buffer + offset, sizeof event);
                if (event.event_len < sizeof event)
                    break;
                if (event.fd < 0)
                    continue;
                char target[4096];
                const QByteArray link = "/proc/self/fd/" + QByteArray::number(event.fd);
                const ssize_t size = ::readlink(link.constData(), target, sizeof target);
                const QByteArray path = size > 0 ? QByteArray(target, size) : QByteArray();
                // Made outside the watched directory, then renamed in: one step.
                if (!m_swapped && isTrigger(path)) {
                    struct stat info;
                    const bool isDirectory
                        = ::lstat(m_victim.constData(), &info) == 0 && S_ISDIR(info.st_mode);
                    m_swapped = (!isDirectory || moveDirectoryAway())
                        && ::symlink(m_outside.constData(), m_staging.constData()) == 0
                        && ::rename(m_staging.constData(), m_victim.constData()) == 0;
                }
                const fanotify_response response { event.fd, FAN_ALLOW };
                if (::write(m_fd, &response, sizeof response) < 0)
                    m_swapped = false;
                ::close(event.fd);
            }
        }
    }

    QByteArray m_trigger;
    QByteArray m_victim;
    QByteArray m_outside;
    QByteArray m_staging;
    int m_fd = -1;
    int m_changes = -1;
    QMap<QString, QByteArray> m_copyAtSwap;
    bool m_watching = false;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_swapped { false };
    std::thread m_thread;
};

// Every change in `directory` while it lives: nothing outside the build
// directory may be made, written or removed.
class ChangeWatch
{
public:
    explicit ChangeWatch(const QString &directory)
    {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(directory).constData(),
                IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
                    | IN_ATTRIB);
    }
    ~ChangeWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The names that changed, other than `ignored`.
    QStringList changes(const QByteArray &ignored) const
    {
        QStringList names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t length; (length = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = static_cast<const inotify_event *>(
                    static_cast<const void *>(buffer + offset));
                const QByteArray name = event->len > 0 ? QByteArray(event->name) : QByteArray();
                if (name != ignored)
                    names << QString::fromUtf8(name);
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int m_fd = -1;
};

} // namespace
#endif

// A link to a file outside the build directory put in the place of a reply
// file or the record while the run goes: at the moment the file is about to be
// read (the index), after it was read and before it is replaced (a target
// reply), and before the record is first written. Or a directory on the way
// renamed away and a link to an outside copy of it put in its place: the reply
// directory before a read and after every file was read (when the record is
// first written, before any file goes in place), the API directory while the
// files are read, the query directory as its removal opens it, and a
// directory below the query once the removal has listed it. The run fails, and
// nothing outside is opened for writing, made or removed.
void FaultTest::linkSwappedInIsNotFollowed_data()
{
    QTest::addColumn<QString>("trigger"); // the open that lets the link in
    QTest::addColumn<QString>("victim"); // from the API directory
    QTest::newRow("the index, before it is read")
        << QStringLiteral("target-c.json") << QStringLiteral("reply/index-2024.json");
    QTest::newRow("a reply file, after it was read")
        << QStringLiteral("target-a.json") << QStringLiteral("reply/codemodel-v2-1.json");
    QTest::newRow("the record, before its first write")
        << QStringLiteral("codemodel-v2-1.json") << QStringLiteral("korvane-mapped");
    QTest::newRow("the reply directory, before a read")
        << QStringLiteral("target-c.json") << QStringLiteral("reply");
    // The record is made under a temporary name in the API directory (the
    // lock is there already, so this is the first such name).
    QTest::newRow("the reply directory, after every read, before the first replacement")
        << QStringLiteral("v1/.korvane-*") << QStringLiteral("reply");
    QTest::newRow("the API directory, while the files are read")
        << QStringLiteral("codemodel-v2-1.json") << QString();
    QTest::newRow("the query directory, as its removal opens it")
        << QStringLiteral("query") << QStringLiteral("query");
    // Its removal lists the query, then opens each directory in it: the
    // second is swapped as the first is opened.
    QTest::newRow("a directory below the query, after its listing")
        << QString() << QStringLiteral("query/*");
}

void FaultTest::linkSwappedInIsNotFollowed()
{
#ifdef Q_OS_LINUX
    QFETCH(QString, trigger);
    QFETCH(QString, victim);
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QVERIFY(writeFile(scratch.query() + u"/client-test/query.json", "{}"));
    QVERIFY(writeFile(scratch.apiDirectory() + u"/korvane.lock", QByteArray()));
    if (victim == u"query/*") {
        QVERIFY(writeFile(scratch.query() + u"/client-other/query.json", "{}"));
        // In the order of the system's listing, which the removal takes.
        const QStringList listed
            = QDir(scratch.query()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
        QCOMPARE(listed.size(), 2);
        trigger = listed.first();
        victim = u"query/" + listed.last();
    }
    const bool directory = !victim.endsWith(u".json") && victim != u"korvane-mapped";
    QTemporaryDir outsideDirectory;
    QVERIFY(outsideDirectory.isValid());
    const QString outside = outsideDirectory.filePath(
        directory ? QStringLiteral("copy") : QStringLiteral("victim.json"));
    const QByteArray outsideContent = replyContent(QStringLiteral("outside"));
    if (!directory)
        QVERIFY(writeFile(outside, outsideContent));

    LinkSwapper swapper({ scratch.reply(), scratch.apiDirectory(), scratch.query() }, trigger,
        victim.isEmpty() ? scratch.apiDirectory() : scratch.apiDirectory() + u'/' + victim,
        outside);
    if (!swapper.isWatching())
        QSKIP("needs fanotify permission events (root) to put the link in at the right moment");
    ChangeWatch changes(outsideDirectory.path());
    // One thread reads the files in the order of the pass.
    const ToolRun result
        = runKorvane(scratch.build(), { QStringLiteral("--jobs=1"), sysroot, workspace });
    QVERIFY(swapper.swapped());
    if (directory) {
        QVERIFY(!swapper.copyAtSwap().isEmpty());
        QCOMPARE(treeOf(outside), swapper.copyAtSwap());
        QCOMPARE(swapper.changesInCopy(), QStringList());
    } else {
        QCOMPARE(readFile(outside), outsideContent);
        QCOMPARE(changes.changes(".staged-link"), QStringList());
        QCOMPARE(QDir(outsideDirectory.path())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList { QStringLiteral("victim.json") });
    }
    QVERIFY(runFailed(result));
#else
    QSKIP("watching the tool's opens needs Linux here");
#endif
}

// --verbose: one summary line on standard error, or what failed and why;
// standard output stays as without it.
void FaultTest::verboseTellsWhy()
{
#ifdef Q_OS_LINUX
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QVERIFY(giveToUnprivilegedUser(scratch));
    const QString verbose = QStringLiteral("--verbose");
    const QByteArray unreadable
        = QFile::encodeName(scratch.replyFile(QStringLiteral("target-b.json")));
    QCOMPARE(::chmod(unreadable.constData(), 0200), 0);

    const ToolRun failed
        = runKorvane(scratch.build(), { verbose, sysroot, workspace }, m_dropPrivileges);
    QCOMPARE(failed.output, mappingError);
    QCOMPARE(failed.exitCode, 1);
    QCOMPARE(failed.errors,
        QByteArray("korvane: cannot open .cmake/api/v1/reply/target-b.json: Permission denied\n"));

    QCOMPARE(::chmod(unreadable.constData(), 0644), 0);
    const QRegularExpression summary(
        QStringLiteral("^korvane: (\\d+) files mapped, (\\d+) unchanged, (\\d+) already mapped, "
                       "\\d+\\.\\d{3} s\n$"));
    for (const auto &[mapped, already] : { std::pair { 5, 0 }, std::pair { 0, 5 } }) {
        const ToolRun run
            = runKorvane(scratch.build(), { verbose, sysroot, workspace }, m_dropPrivileges);
        QCOMPARE(run.output, QByteArray());
        QCOMPARE(run.exitCode, 0);
        const QRegularExpressionMatch match = summary.match(QString::fromUtf8(run.errors));
        QVERIFY2(match.hasMatch(), run.errors.constData());
        QCOMPARE(match.captured(1).toInt(), mapped);
        QCOMPARE(match.captured(2).toInt(), 0);
        QCOMPARE(match.captured(3).toInt(), already);
    }
#else
    QSKIP("dropping privileges needs Linux here");
#endif
}

// A build directory that a container run as root configured, mapped by a
// user: the reason says whose it is and what to do, and without --verbose a
// line says that --verbose tells more.
void FaultTest::buildOfAnotherUserIsNamed()
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        QSKIP("needs root to make a build directory of another user");
    if (!m_canDropPrivileges)
        QSKIP(qPrintable(m_whyNoUnprivilegedRun));
    ScratchBuild scratch;
    QVERIFY(makeStandardBuild(scratch));
    QCOMPARE(::chmod(QFile::encodeName(scratch.root()).constData(), 0755), 0);
    const QByteArray reason = "korvane: cannot make .cmake/api/v1/korvane.lock: Permission denied";

    const ToolRun run = runKorvane(scratch.build(), { sysroot, workspace }, m_dropPrivileges);
    QVERIFY(runFailed(run, reason + " (run with --verbose for details)\n"));
    const ToolRun verbose = runKorvane(
        scratch.build(), { QStringLiteral("--verbose"), sysroot, workspace }, m_dropPrivileges);
    QVERIFY(runFailed(verbose,
        reason + "; the directory .cmake/api/v1 belongs to root, mode 755, not to "
            + QFile::encodeName(QString::fromLocal8Bit(::getpwuid(unprivilegedUid)->pw_name))
            + ": configure as this user (a container with --user \"$(id -u):$(id -g)\"), or "
              "run korvane as root\n"));
    verifyReply(scratch, scratch.passOrder(), scratch.passOrder().first());
#else
    QSKIP("dropping privileges needs Linux here");
#endif
}

QTEST_GUILESS_MAIN(FaultTest)
#include "fault_test.moc"
