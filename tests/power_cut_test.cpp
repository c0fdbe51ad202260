// The built tool and a power cut. Each case puts the recorded example reply
// and thousands of generated reply files on a fresh ext4 or xfs image, syncs
// it and runs the tool; at one moment during or after the run the file system
// commits what it would commit by itself and is then shut down without
// writing anything more, as a power cut leaves it. Mounted again, every file
// the run replaces must hold its complete old bytes or its complete new ones
// and the record must be whole or absent; the next run must then map what is
// left exactly once. Needs Linux, root and loop devices.

#include "test_support.h"

#include <QByteArrayList>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// Host paths that start with paths the rules map, so that a second run that
// maps a file again changes it.
const QStringList toolArguments { QStringLiteral("--compile-commands"),
    QStringLiteral("/usr/include/sysroots/target"), QStringLiteral("/workspace/host") };

// Below the build directory.
const QString replyDirectory = QStringLiteral(".cmake/api/v1/reply");
const QString apiDirectory = QStringLiteral(".cmake/api/v1");
const QString recordPath = QStringLiteral(".cmake/api/v1/korvane-mapped");
const QString compileCommandsPath = QStringLiteral("compile_commands.json");

// Reply files generated beside the recorded ones.
constexpr int generatedFiles = 3000;

// The shutdown request of ext4 and xfs (XFS_IOC_GOINGDOWN is the same
// number), which older headers lack, and its flag that writes nothing more,
// not even the log.
constexpr unsigned long goingDown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t goingDownNoLogFlush = 2;

QString findTool(const QString &name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    return onPath.isEmpty() ? QStandardPaths::findExecutable(
               name, { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") })
                            : onPath;
}

// Every file and directory below `root` by its path there: a file with its
// bytes, a directory (its path ending in '/') with none.
QMap<QString, QByteArray> readTree(const QString &root)
{
    QMap<QString, QByteArray> tree;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (it.fileInfo().isDir())
            tree.insert(relative + u'/', QByteArray());
        else
            tree.insert(relative, readFile(path));
    }
    return tree;
}

bool writeTree(const QString &root, const QMap<QString, QByteArray> &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QString path = root + u'/' + it.key();
        if (!(it.key().endsWith(u'/') ? QDir().mkpath(path) : writeFile(path, it.value())))
            return false;
    }
    return true;
}

bool isReplyFile(const QString &path)
{
    return path.startsWith(replyDirectory + u'/') && !path.endsWith(u'/');
}

// A compile_commands.json as CMake writes it for the example's sources.
QByteArray compileCommands()
{
    QByteArray text = "[\n";
    const QByteArrayList sources { "core", "greet", "main" };
    for (const QByteArray &source : sources) {
        const QByteArray object = "CMakeFiles/sample.dir/" + source + ".cpp.o";
        text += "{\n  \"directory\": \"/workspace/build\",\n  \"command\": \"/usr/bin/c++  "
                "-I/workspace/include -isystem /usr/include/sample -g -o "
            + object + " -c /workspace/" + source + ".cpp\",\n  \"file\": \"/workspace/" + source
            + ".cpp\",\n  \"output\": \"" + object + "\"\n}"
            + (source == sources.last() ? "\n" : ",\n");
    }
    return text + "]\n";
}

// The build directory every case starts from: the recorded example's reply
// and query, `copies` more target files made from its targets, and a
// compile_commands.json. Half the copies have the name CMake gives their
// content, the other half a name given by hand.
QMap<QString, QByteArray> startingBuild(int copies)
{
    QMap<QString, QByteArray> tree
        = readTree(QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build"));
    QStringList targets;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (isReplyFile(it.key()) && QFileInfo(it.key()).fileName().startsWith(u"target-"))
            targets.append(it.key());
    }
    for (int i = 0; i < copies && !targets.isEmpty(); ++i) {
        // "target-NAME-CONFIG-HASH.json", every NAME in it made NAME_i.
        const QString &original = targets.at(i % targets.size());
        const QString name = QFileInfo(original).fileName();
        const QString target = name.section(u'-', 1, 1);
        const QString copy = target + u'_' + QString::number(i);
        QByteArray text = tree.value(original);
        text.replace(target.toUtf8(), copy.toUtf8());
        const QByteArray hash = i % 2 == 0
            ? '-' + QCryptographicHash::hash(text, QCryptographicHash::Sha3_256).toHex().left(20)
            : QByteArray();
        tree.insert(replyDirectory + u"/target-" + copy + u'-' + name.section(u'-', 2, 2)
                + QString::fromLatin1(hash) + u".json",
            text);
    }
    tree.insert(compileCommandsPath, compileCommands());
    return tree;
}

// A record as the tool writes it: `header` (its first line), then one entry a
// line, a JSON array of three strings. A last line cut short is passed over by
// the tool; a zero byte or a damaged header is not.
bool isWholeRecord(const QByteArray &text, const QByteArray &header)
{
    if (!text.startsWith(header) || text.contains('\0'))
        return false;
    QByteArrayList lines = text.sliced(header.size()).split('\n');
    lines.removeLast(); // what follows the last newline
    return std::all_of(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
        const QJsonArray entry = QJsonDocument::fromJson(line).array();
        return entry.size() == 3
            && std::all_of(entry.cbegin(), entry.cend(),
                [](const QJsonValue &value) { return value.isString(); });
    });
}

// What a file came back as, against its bytes before and after the run.
enum class Outcome
{
    Old,
    New,
    Empty,
    ZeroFilled,
    CutShort,
    Mixed,
    Missing
};
constexpr int outcomeCount = int(Outcome::Missing) + 1;
const char *const outcomeNames[outcomeCount]
    = { "old", "new", "empty", "zero-filled", "cut short", "mixed", "missing" };

Outcome outcomeOf(const QMap<QString, QByteArray> &tree, const QString &path, const QByteArray &old,
    const QByteArray &mapped)
{
    const auto found = tree.constFind(path);
    if (found == tree.cend())
        return Outcome::Missing;
    const QByteArray &bytes = *found;
    if (bytes == old)
        return Outcome::Old;
    if (bytes == mapped)
        return Outcome::New;
    if (bytes.isEmpty())
        return Outcome::Empty;
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c == '\0'; }))
        return Outcome::ZeroFilled;
    return old.startsWith(bytes) || mapped.startsWith(bytes) ? Outcome::CutShort : Outcome::Mixed;
}

// A file system of one type on a fresh sparse image in the temporary
// directory, on a loop device and mounted. Whichever way a case ends, the
// mount and the loop device go with this object.
class LoopFileSystem
{
public:
    LoopFileSystem() : m_scratch(QDir::tempPath() + QStringLiteral("/korvane-power-cut-XXXXXX")) { }
    ~LoopFileSystem()
    {
        unmount();
        if (!m_device.isEmpty())
            runProgram(findTool(QStringLiteral("losetup")), { QStringLiteral("-d"), m_device },
                QDir::rootPath());
    }
    LoopFileSystem(const LoopFileSystem &) = delete;
    LoopFileSystem &operator=(const LoopFileSystem &) = delete;

    QString mountPoint() const { return m_scratch.filePath(QStringLiteral("mount")); }

    // Makes, attaches and mounts the image; what failed, or nothing.
    QString make(const QString &type)
    {
        m_type = type;
        const QString image = m_scratch.filePath(QStringLiteral("image"));
        QFile file(image);
        // Large enough for xfs, which takes no less than 300 MB.
        if (!m_scratch.isValid() || !file.open(QIODevice::WriteOnly) || !file.resize(512 << 20))
            return u"cannot make the image " + image;
        file.close();
        const QStringList options = type == u"xfs"
            ? QStringList { QStringLiteral("-q"), QStringLiteral("-f"), image }
            : QStringList { QStringLiteral("-q"), QStringLiteral("-F"), image };
        if (!runProgram(findTool(u"mkfs." + type), options, QDir::rootPath()))
            return u"mkfs." + type + u" failed";
        QByteArray device;
        if (!runProgram(findTool(QStringLiteral("losetup")),
                { QStringLiteral("--find"), QStringLiteral("--show"), image }, QDir::rootPath(),
                &device))
            return QStringLiteral("losetup found no loop device for the image");
        m_device = QString::fromLocal8Bit(device.trimmed());
        if (!QDir().mkpath(mountPoint()))
            return u"cannot make " + mountPoint();
        return mount();
    }

    QString mount()
    {
        if (::mount(QFile::encodeName(m_device).constData(),
                QFile::encodeName(mountPoint()).constData(), m_type.toLatin1().constData(), 0,
                nullptr)
            != 0)
            return u"cannot mount " + m_device + u": " + QString::fromLocal8Bit(strerror(errno));
        m_mounted = true;
        return {};
    }

    bool unmount()
    {
        if (!m_mounted)
            return true;
        const QByteArray path = QFile::encodeName(mountPoint());
        m_mounted = false;
        if (::umount2(path.constData(), 0) == 0)
            return true;
        // Out of the way all the same, so that the scratch directory can go.
        ::umount2(path.constData(), MNT_DETACH);
        return false;
    }

private:
    QTemporaryDir m_scratch;
    QString m_type;
    QString m_device;
    bool m_mounted = false;
};

// Runs `operation` on a descriptor of the directory `path`.
template<typename Operation> bool onDirectory(const QString &path, Operation operation)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = operation(fd);
    ::close(fd);
    return done;
}

// The power cut in the build directory `build`. First what the file system
// commits by itself at any moment (ext4 every 5 s, xfs when its log buffers
// fill): a directory's fsync commits the names and sizes written so far, and
// file data only where it was written back. Then the shutdown, after which
// nothing reaches the disk.
bool cutPower(const QString &build)
{
    for (const QString &directory :
        QStringList { build + u'/' + replyDirectory, build + u'/' + apiDirectory, build })
        onDirectory(directory, [](int fd) { return ::fsync(fd) == 0; });
    return onDirectory(build, [](int fd) {
        std::uint32_t flags = goingDownNoLogFlush;
        return ::ioctl(fd, goingDown, &flags) == 0;
    });
}

// Waits until the tool has put `count` reply files in place, as `watch` (an
// inotify descriptor on the reply directory) sees them arrive. False when the
// tool ended first.
bool waitForReplacements(int watch, int count, QProcess &tool)
{
    int seen = 0;
    alignas(inotify_event) char buffer[16384];
    while (seen < count) {
        if (tool.waitForFinished(0))
            return false;
        pollfd poller { watch, POLLIN, 0 };
        if (::poll(&poller, 1, 100) <= 0)
            continue;
        const ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            auto *event
                = static_cast<const inotify_event *>(static_cast<const void *>(buffer + offset));
            // An exchange moves the new file to the reply file's name, and the
            // old one to the new file's.
            if (event->len > 0 && !isTemporaryFileName(QFile::decodeName(event->name)))
                ++seen;
            offset += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return true;
}

bool waitUntilStopped(qint64 pid)
{
    const QString stat = u"/proc/" + QString::number(pid) + u"/stat";
    for (int attempt = 0; attempt < 5000; ++attempt) {
        // "PID (NAME) STATE ..."
        const QByteArray text = readFile(stat);
        const qsizetype state = text.lastIndexOf(')') + 2;
        if (state > 1 && state < text.size() && (text.at(state) == 'T' || text.at(state) == 't'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
#endif

enum class Moment
{
    // The tool stopped once a third of the reply files are in place.
    PuttingInPlace,
    // A second after the run ended.
    AfterRun
};

} // namespace

class PowerCutTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void powerCut_data();
    void powerCut();

private:
    // One cut on a fresh image; `flushed` tells that another process flushed
    // the image before the cut, so that the case proved nothing.
    void cutOnce(const QString &type, Moment moment, bool &flushed);

    QString m_whyNot; // why no case can run here
    QMap<QString, QByteArray> m_start; // the build directory before the run
    QMap<QString, QByteArray> m_mapped; // and after a clean run
    QByteArray m_recordHeader;
};

void PowerCutTest::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(KORVANE_BINARY)).isExecutable(), KORVANE_BINARY);
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        m_whyNot = QStringLiteral("needs root to attach and mount loop devices");
    else if (!QFileInfo::exists(QStringLiteral("/dev/loop-control")))
        m_whyNot = QStringLiteral("needs loop devices (/dev/loop-control)");
    for (const char *tool : { "losetup", "mkfs.ext4", "mkfs.xfs" }) {
        if (m_whyNot.isEmpty() && findTool(QString::fromLatin1(tool)).isEmpty())
            m_whyNot
                = u"needs " + QString::fromLatin1(tool) + u" (util-linux, e2fsprogs, xfsprogs)";
    }
    // The images are mounted in a mount namespace of this test's own: a
    // namespace that another process makes meanwhile (unshare, a container)
    // would take a copy of a mount made where everyone sees it, and keep the
    // shut down file system alive through the unmount, to be found again by
    // the next mount.
    if (m_whyNot.isEmpty()
        && (::unshare(CLONE_NEWNS) != 0
            || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        m_whyNot
            = u"needs a mount namespace of its own: " + QString::fromLocal8Bit(strerror(errno));
    if (!m_whyNot.isEmpty())
        return;

    // The bytes every file must have once mapped: a clean run on an ordinary
    // copy.
    m_start = startingBuild(generatedFiles);
    QTemporaryDir reference(QDir::tempPath() + QStringLiteral("/korvane-power-cut-XXXXXX"));
    QVERIFY(reference.isValid() && writeTree(reference.path(), m_start));
    QVERIFY(runEnded(runKorvane(reference.path(), toolArguments), QByteArray(), 0));
    m_mapped = readTree(reference.path());
    const QByteArray record = m_mapped.value(recordPath);
    m_recordHeader = record.left(record.indexOf('\n') + 1);
    QVERIFY(!m_recordHeader.isEmpty());
    for (auto it = m_start.cbegin(); it != m_start.cend(); ++it) {
        if (!isReplyFile(it.key()) && it.key() != compileCommandsPath)
            continue;
        QJsonParseError error;
        QJsonDocument::fromJson(m_mapped.value(it.key()), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(it.key()));
    }

    // Without the record, each file's hash or text tells that it is mapped:
    // the run after a cut that lost the record maps nothing twice either.
    QVERIFY(QFile::remove(reference.filePath(recordPath)));
    QVERIFY(runEnded(runKorvane(reference.path(), toolArguments), QByteArray(), 0));
    const QMap<QString, QByteArray> again = readTree(reference.path());
    QCOMPARE(again.keys(), m_mapped.keys());
    QStringList differing;
    for (auto it = m_mapped.cbegin(); it != m_mapped.cend(); ++it) {
        if (it.key() != recordPath && again.value(it.key()) != it.value())
            differing.append(it.key());
    }
    QVERIFY2(differing.isEmpty(), qPrintable(differing.mid(0, 4).join(u", ")));
#else
    m_whyNot = QStringLiteral("needs Linux to shut a file system down");
#endif
}

void PowerCutTest::powerCut_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("moment");
    for (const char *type : { "ext4", "xfs" }) {
        const QString name = QString::fromLatin1(type);
        QTest::addRow("%s, a third of the files put in place", type)
            << name << int(Moment::PuttingInPlace);
        QTest::addRow("%s, a second after the run", type) << name << int(Moment::AfterRun);
    }
}

void PowerCutTest::powerCut()
{
    QFETCH(QString, type);
    QFETCH(int, moment);
    if (!m_whyNot.isEmpty())
        QSKIP(qPrintable(m_whyNot));
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        bool flushed = false;
        cutOnce(type, Moment(moment), flushed);
        if (QTest::currentTestFailed() || !flushed)
            return;
        qInfo("attempt %d: another process flushed the image before the cut", attempt);
    }
    QSKIP("in every attempt another process flushed the image before the cut (a file written "
          "after the sync and never synced survived it), which hides what a cut does");
}

void PowerCutTest::cutOnce(const QString &type, Moment moment, bool &flushed)
{
#ifdef Q_OS_LINUX
    LoopFileSystem fileSystem;
    const QString failure = fileSystem.make(type);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString build = fileSystem.mountPoint() + u"/build";
    QVERIFY(writeTree(build, m_start));
    QVERIFY(onDirectory(fileSystem.mountPoint(), [](int fd) { return ::syncfs(fd) == 0; }));
    // Written after the sync and never synced: only a flush of the whole image
    // by someone else brings it through the cut.
    const QString unsynced = fileSystem.mountPoint() + u"/unsynced";
    const QByteArray unsyncedBytes(4096, 'u');
    QVERIFY(writeFile(unsynced, unsyncedBytes));

    // Declared after the file system, so that it is killed before the unmount.
    QProcess tool;
    switch (moment) {
    case Moment::PuttingInPlace: {
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(::inotify_add_watch(watch,
                    QFile::encodeName(build + u'/' + replyDirectory).constData(), IN_MOVED_TO)
            >= 0);
        tool.setWorkingDirectory(build);
        tool.start(QStringLiteral(KORVANE_BINARY), toolArguments);
        QVERIFY(tool.waitForStarted(-1));
        const qsizetype replyFiles = std::count_if(m_start.keyBegin(), m_start.keyEnd(),
            [](const QString &path) { return isReplyFile(path); });
        if (waitForReplacements(watch, int(replyFiles / 3), tool)) {
            QCOMPARE(::kill(pid_t(tool.processId()), SIGSTOP), 0);
            QVERIFY(waitUntilStopped(tool.processId()));
        } else {
            qInfo("the run ended before it could be stopped");
        }
        break;
    }
    case Moment::AfterRun:
        QVERIFY(runEnded(runKorvane(build, toolArguments), QByteArray(), 0));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        break;
    }
    QVERIFY(cutPower(build));
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished(-1);
    }
    QVERIFY(fileSystem.unmount());
    const QString remounted = fileSystem.mount();
    QVERIFY2(remounted.isEmpty(), qPrintable(remounted));
    flushed = readFile(unsynced) == unsyncedBytes;
    QVERIFY2(QFileInfo::exists(build + u'/' + replyDirectory),
        "the image came back without the reply synced before the run");

    // Each file the run replaces: its old bytes or its new ones, nothing else;
    // beside them only the new files of a run that did not get to use them.
    const QMap<QString, QByteArray> cut = readTree(build);
    int outcomes[outcomeCount] = {};
    int broken = 0;
    for (auto it = m_start.cbegin(); it != m_start.cend(); ++it) {
        if (!isReplyFile(it.key()) && it.key() != compileCommandsPath)
            continue;
        const Outcome outcome = outcomeOf(cut, it.key(), it.value(), m_mapped.value(it.key()));
        ++outcomes[int(outcome)];
        broken += outcome == Outcome::Old || outcome == Outcome::New ? 0 : 1;
    }
    QStringList strangers;
    for (auto it = cut.cbegin(); it != cut.cend(); ++it) {
        if (isReplyFile(it.key()) && !m_start.contains(it.key())
            && !isTemporaryFileName(QFileInfo(it.key()).fileName()))
            strangers.append(it.key());
    }
    const auto record = cut.constFind(recordPath);
    const bool recordWhole = record == cut.cend() || isWholeRecord(*record, m_recordHeader);
    QString summary
        = QString::number(broken + outcomes[int(Outcome::Old)] + outcomes[int(Outcome::New)])
        + u" files:";
    for (int i = 0; i < outcomeCount; ++i)
        summary += u' ' + QString::number(outcomes[i]) + u' ' + QLatin1StringView(outcomeNames[i])
            + (i + 1 < outcomeCount ? u"," : u";");
    if (record == cut.cend())
        summary += QStringLiteral(" record absent");
    else
        summary += (recordWhole ? u" record whole, " : u" record damaged, ")
            + QString::number(record->size()) + u" bytes";
    summary += flushed ? QStringLiteral("; the unsynced file survived")
                       : QStringLiteral("; the unsynced file was lost");
    qInfo("%s", qPrintable(summary));
    QVERIFY2(broken == 0 && recordWhole, qPrintable(summary));
    QVERIFY2(strangers.isEmpty(), qPrintable(strangers.join(u", ")));
    if (flushed)
        return;

    // The next run maps each file exactly once: the whole build directory
    // comes out as after a clean run, so valid JSON, and no new file is left.
    QVERIFY(runEnded(runKorvane(build, toolArguments), QByteArray(), 0));
    const QMap<QString, QByteArray> mapped = readTree(build);
    QCOMPARE(mapped.keys(), m_mapped.keys());
    QStringList differing;
    for (auto it = m_mapped.cbegin(); it != m_mapped.cend(); ++it) {
        if (mapped.value(it.key()) != it.value())
            differing.append(it.key());
    }
    QVERIFY2(differing.isEmpty(),
        qPrintable(QString::number(differing.size()) + u" differ from a clean run's: "
            + differing.mid(0, 4).join(u", ")));
#else
    Q_UNUSED(type);
    Q_UNUSED(moment);
    Q_UNUSED(flushed);
#endif
}

QTEST_GUILESS_MAIN(PowerCutTest)
#include "power_cut_test.moc"
