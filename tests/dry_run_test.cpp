// --dry-run against a real run on the same reply, a copy of the recorded one
// in examples/sample-build: the dry run changes nothing at all, and lists
// exactly the files that the run then changes, each with the number of
// distinct paths that changed in it.

#include "path_changes.h"
#include "reply_file.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>

namespace {

const QString sysroot = QStringLiteral("/home/me/sysroot");
const QString workspace = QStringLiteral("/home/me/project");
const QString replyDir = QStringLiteral(".cmake/api/v1/reply");
const QString recordFile = QStringLiteral(".cmake/api/v1/korvane-mapped");
const QString lockFile = QStringLiteral(".cmake/api/v1/korvane.lock");
const QString queryDir = QStringLiteral(".cmake/api/v1/query");

const QByteArray compileCommands = R"([
{
  "directory": "/workspace/build",
  "command": "/usr/bin/c++ -I/workspace/include -isystem /usr/include/fmt -o main.o -c /workspace/main.cpp",
  "file": "/workspace/main.cpp",
  "output": "main.o"
}
]
)";

// The name CMake gives a reply file of `kind` with `content`.
QString hashName(const QString &kind, const QByteArray &content)
{
    // The name ends in the first 20 hex digits of the SHA3-256 of the content, so a changed
    // content needs a new name.
    return kind + u'-'
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex().left(20))
        + u".json";
}

// What is at one path of the build tree: the bytes of a file, the target of a
// link, and the identity (for a directory, its time changes with its entries).
struct Entry
{
    QByteArray bytes;
    QString linkTarget;
    FileIdentity identity;
    // In milliseconds since the epoch; stays 0 for anything that is not a directory.
    qint64 directoryTime = 0;
};
using Tree = QMap<QString, Entry>; // by path in the build directory
using Counts = QMap<QString, int>; // changed paths by file name

// Reads the whole tree into memory, hidden entries included, under paths relative to the build
// directory. The build directory itself is an entry too, so that its time is compared like that of
// the others. Links are recorded but not followed into directories.
Tree snapshot(const QString &build)
{
    Tree tree;
    const QString root = QDir(build).absolutePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    QStringList paths { root };
    while (it.hasNext())
        paths.append(it.next());
    for (const QString &path : std::as_const(paths)) {
        Entry entry;
        const QFileInfo info(path);
        FileError error;
        // Windows gives no identity of a directory: its time stands for it.
        if (!identityOf(path, entry.identity, error) && !info.isDir())
            qWarning("%s", qPrintable(error.text()));
        if (info.isDir())
            entry.directoryTime = info.lastModified().toMSecsSinceEpoch();
        // Asked before isFile(), which follows a link: a link is recorded by its target, and its
        // bytes stay empty.
        if (info.isSymLink())
            entry.linkTarget = info.symLinkTarget();
        else if (info.isFile())
            entry.bytes = readFile(path);
        tree.insert(QDir(root).relativeFilePath(path), entry);
    }
    return tree;
}

// The paths whose entry differs between two snapshots, or that one lacks.
QStringList differences(const Tree &before, const Tree &after)
{
    // An empty list means that the trees are the same in bytes, link targets, identities and
    // directory times. The entries are readable text, as they go straight into the failure
    // message.
    QStringList paths;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto other = after.constFind(it.key());
        // This comes first because `other` may not be dereferenced when the path is gone.
        if (other == after.cend())
            paths.append(it.key() + u" (gone)");
        else if (other->bytes != it->bytes || other->linkTarget != it->linkTarget
            || !(other->identity == it->identity) || other->directoryTime != it->directoryTime)
            paths.append(it.key());
    }
    // Paths in both trees were compared above, so this pass only looks for those that `before`
    // lacks.
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            paths.append(it.key() + u" (new)");
    }
    return paths;
}

// The files a run maps, by their name in its output: the reply files and
// compile_commands.json.
QMap<QString, QByteArray> mappableFiles(const Tree &tree)
{
    QMap<QString, QByteArray> files;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QString &path = it.key();
        const bool inReply
            = path.startsWith(replyDir + u'/') && !path.mid(replyDir.size() + 1).contains(u'/');
        // A link is left out by its target. The key is the bare file name, as the tool's listing
        // shows it.
        if ((inReply || path == u"compile_commands.json") && it->linkTarget.isEmpty())
            files.insert(path.mid(path.lastIndexOf(u'/') + 1), it->bytes);
    }
    return files;
}

// The file lines of a dry run's standard output, count by name; false unless
// every line has its form and the last is the total of the others.
bool parseListing(const QByteArray &output, Counts &counts, QStringList &order)
{
    // A round trip through "\n" must give the same bytes back, so output with other or mixed line
    // ends fails.
    if (output != withNativeLineEnds(QByteArray(output).replace("\r\n", "\n")))
        return false;
    QList<QByteArray> lines = QByteArray(output).replace("\r\n", "\n").split('\n');
    // Output that ends in a line end splits into one empty last element, which is dropped here.
    // For example "2\ta.json\n1\tb.json\n3\ttotal\n" gives four elements: the empty one goes,
    // "3\ttotal" becomes the total, and the two left add up to 3.
    if (lines.size() < 2 || !lines.takeLast().isEmpty())
        return false;
    const QByteArray total = lines.takeLast();
    int sum = 0;
    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype tab = line.indexOf('\t');
        bool isNumber = false;
        const int count = line.left(tab).toInt(&isNumber);
        // Zero is a valid count: the bytes of a file can change, by its layout or line ends,
        // without any path in it changing.
        if (tab < 0 || !isNumber || count < 0)
            return false;
        const QString name = QString::fromUtf8(line.mid(tab + 1));
        counts.insert(name, count);
        // `counts` is sorted by name, so the order of the output is kept apart, for matching the
        // --verbose lines later.
        order.append(name);
        sum += count;
    }
    return total == QByteArray::number(sum) + "\ttotal";
}

} // namespace

// Qt Test runs each test once for every row of the function with the same name and "_data". Each
// row gets a scratch build of its own, so that what a real run changes in one row does not reach
// the next.
class DryRunTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listsWhatTheRunThenChanges_data();
    void listsWhatTheRunThenChanges();
    void failsAsTheRunWould_data();
    void failsAsTheRunWould();
    void readmeShowsTheExample();

private:
    // A copy of the recorded reply in `scratch`, prepared as `setup` says.
    static bool makeBuild(const ScratchBuild &scratch, const QString &setup);
};

// The setups are chosen by the text of the row names, so the two have to be changed together; an
// empty `setup` gives the plain copy. compile_commands.json is written in every case. False means
// that a copy, a write or the preparing run failed.
bool DryRunTest::makeBuild(const ScratchBuild &scratch, const QString &setup)
{
    const QString build = scratch.build();
    if (!copyTree(QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build"), build)
        || !writeFile(build + u"/compile_commands.json", compileCommands))
        return false;
    const QString reply = build + u'/' + replyDir;
    if (setup == u"a stale new file and a lock file")
        return writeFile(reply + u"/.korvane-0123abcd.tmp", "left by a killed run")
            && writeFile(build + u'/' + lockFile, QByteArray());
    if (setup == u"a file left unchanged and one whose layout changes") {
        // Holds no path at all, so whatever a run changes in it is layout and its count of changed
        // paths is 0.
        const QByteArray layoutOnly
            = R"({"kind":"cache","version":{"major":2,"minor":0},"entries":[{"name":"A","value":"x"}]})";
        return writeFile(reply + u"/notes.json", R"({"note":"/opt/none"})")
            && writeFile(
                reply + u'/' + hashName(QStringLiteral("cache-v2"), layoutOnly), layoutOnly);
    }
    // Both start from a real run that has mapped the reply and compile_commands.json;
    // "reconfigured" then puts two files back as they were recorded.
    if (setup == u"mapped already" || setup == u"reconfigured") {
        const ToolRun run
            = runKorvane(build, { QStringLiteral("--compile-commands"), sysroot, workspace });
        if (run.exitCode != 0)
            return false;
    }
    // A configure writes a new index and the files whose content changed.
    if (setup == u"reconfigured") {
        const QString original
            = QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build/") + replyDir;
        for (const QString &name : { QStringLiteral("index-2026-12-20T20-20-40-0268.json"),
                 QStringLiteral("target-sample_app-Debug-c9e03335d8401f4e85ec.json") }) {
            // QFile::copy() does not overwrite, so the mapped file has to go first.
            if (!QFile::remove(reply + u'/' + name)
                || !QFile::copy(original + u'/' + name, reply + u'/' + name))
                return false;
        }
    }
    return true;
}

void DryRunTest::listsWhatTheRunThenChanges_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("options");
    // Not the full listing: the test checks these files by their counts, and compares the rest
    // with what the real run changes.
    QTest::addColumn<Counts>("known"); // counts worked out by hand

    const QStringList commands { QStringLiteral("--compile-commands") };
    const QString codemodel = QStringLiteral("codemodel-v2-1fdd37c6956504a09c57.json");
    const QString index = QStringLiteral("index-2026-12-20T20-20-40-0268.json");
    const Counts known { { codemodel, 2 }, { index, 1 } };
    QTest::newRow("the recorded reply") << QString() << QStringList() << known;
    QTest::newRow("with compile_commands.json")
        << QString() << commands
        << Counts { { codemodel, 2 }, { index, 1 },
               { QStringLiteral("compile_commands.json"), 4 } };
    // The extra rule changes where a path leads, not how many paths change, so the counts stay
    // those of the plain reply.
    QTest::newRow("with a mapping")
        << QString()
        << QStringList { QStringLiteral("--map"), QStringLiteral("/workspace/build=/b"),
               QStringLiteral("--jobs"), QStringLiteral("1") }
        << known;
    QTest::newRow("a stale new file and a lock file")
        << QStringLiteral("a stale new file and a lock file") << QStringList() << known;
    QTest::newRow("a file left unchanged and one whose layout changes")
        << QStringLiteral("a file left unchanged and one whose layout changes") << QStringList()
        << known;
    // With everything mapped before, a second run has nothing left to change; the test also
    // demands an empty listing for this row.
    QTest::newRow("mapped already") << QStringLiteral("mapped already") << commands << Counts();
    QTest::newRow("reconfigured") << QStringLiteral("reconfigured") << commands
                                  << Counts { { index, 1 } };
}

// The order matters: the snapshot first, then two dry runs that must leave the tree equal to it,
// and the real run last, since it changes the tree. What the dry run listed is then compared with
// what the real run did.
void DryRunTest::listsWhatTheRunThenChanges()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, options);
    QFETCH(Counts, known);
    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(makeBuild(scratch, setup));
    const QString build = scratch.build();
    const QStringList arguments = options + QStringList { sysroot, workspace };
    // What was there before has to be there afterwards and what was not must not appear, so the
    // checks compare with these and do not expect a fixed answer.
    const bool hadRecord = QFileInfo::exists(build + u'/' + recordFile);
    const bool hadLock = QFileInfo::exists(build + u'/' + lockFile);
    const bool hadQuery = QFileInfo::exists(build + u'/' + queryDir);
    const Tree before = snapshot(build);

    // Without and with --verbose: the same standard output, nothing changed.
    const ToolRun dry = runKorvane(build, QStringList { QStringLiteral("--dry-run") } + arguments);
    QCOMPARE(dry.exitStatus, QProcess::NormalExit);
    QCOMPARE(dry.exitCode, 0);
    QCOMPARE(dry.errors, QByteArray());
    QStringList differ = differences(before, snapshot(build));
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(u", ")));
    const ToolRun verbose = runKorvane(build,
        QStringList { QStringLiteral("--dry-run"), QStringLiteral("--verbose") } + arguments);
    QCOMPARE(verbose.exitCode, 0);
    QCOMPARE(verbose.output, dry.output);
    // Compared with the same `before` as after the first dry run, so a change by either of them
    // would show.
    differ = differences(before, snapshot(build));
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(u", ")));
    QCOMPARE(QFileInfo::exists(build + u'/' + recordFile), hadRecord);
    QCOMPARE(QFileInfo::exists(build + u'/' + lockFile), hadLock);
    QCOMPARE(QFileInfo::exists(build + u'/' + queryDir), hadQuery);

    Counts listed;
    QStringList order;
    QVERIFY2(parseListing(dry.output, listed, order), dry.output.constData());
    // The default of -1 tells a file missing from the listing from one listed with the count 0.
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        QCOMPARE(listed.value(it.key(), -1), it.value());

    const ToolRun run = runKorvane(build, arguments);
    QVERIFY(runEnded(run, QByteArray(), 0));
    const QMap<QString, QByteArray> old = mappableFiles(before);
    const QMap<QString, QByteArray> now = mappableFiles(snapshot(build));
    Counts changed;
    // Goes over the files there after the run, so one that the run removed, such as a stale
    // temporary file, is not counted. A file that was not there before has empty old bytes and
    // counts as changed.
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (old.value(it.key()) != it.value())
            changed.insert(
                it.key(), int(pathChangesBetween(old.value(it.key()), it.value(), 0).count));
    }
    // Equal in both directions: a file listed but not changed fails as much as one changed but not
    // listed, and so does a wrong count.
    QCOMPARE(listed, changed);
    if (setup == u"mapped already")
        QVERIFY(listed.isEmpty());
    else
        QVERIFY(!listed.isEmpty());

    // Each file line is followed by its first five changed paths, each found in
    // the file before and after, and the number of the rest.
    QStringList lines = QString::fromUtf8(verbose.errors).remove(u'\r').split(u'\n');
    // The empty element after the last line end goes first, then the closing summary; what is left
    // is only the lines about paths.
    QVERIFY(lines.takeLast().isEmpty());
    QVERIFY2(lines.takeLast().startsWith(u"korvane: dry run, nothing changed: "),
        verbose.errors.constData());
    // Each line is taken off the front as it is matched, so the lines have to come in the order of
    // the listing.
    for (const QString &name : std::as_const(order)) {
        const QString prefix = u"korvane: " + name + u": ";
        const int count = listed.value(name);
        // A count of 7 needs five path lines and "and 2 more"; a count of 5 needs five lines and
        // nothing after them; a count of 0 needs none.
        for (int i = 0; i < std::min(count, 5); ++i) {
            QVERIFY(!lines.isEmpty());
            const QString line = lines.takeFirst();
            QVERIFY2(line.startsWith(prefix), qPrintable(line));
            const QStringList change = line.mid(prefix.size()).split(QStringLiteral(" -> "));
            QCOMPARE(change.size(), 2);
            QVERIFY2(old.value(name).contains(change.first().toUtf8()), qPrintable(line));
            QVERIFY2(now.value(name).contains(change.last().toUtf8()), qPrintable(line));
        }
        if (count > 5) {
            QVERIFY(!lines.isEmpty());
            QCOMPARE(lines.takeFirst(), prefix + u"and " + QString::number(count - 5) + u" more");
        }
    }
    // Whatever is left belongs to no listed file or goes beyond its five paths.
    QCOMPARE(lines, QStringList());
}

void DryRunTest::failsAsTheRunWould_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QByteArray>("reason"); // the end of the --verbose line
    QTest::newRow("a damaged index")
        << QStringLiteral("a damaged index")
        << QByteArray("(empty, cut short or not JSON); remove "
                      ".cmake/api/v1/reply and .cmake/api/v1/korvane-mapped, then configure again");
    QTest::newRow("a cache reply of another kind") << QStringLiteral(
        "a cache reply of another kind") << QByteArray("not a JSON object of the \"cache\" kind");
    QTest::newRow("a lost record")
        << QStringLiteral("a lost record")
        << QByteArray("there is no record .cmake/api/v1/korvane-mapped to tell with what; "
                      "remove .cmake/api/v1/reply, then configure again");
    QTest::newRow("a link outside")
        << QStringLiteral("a link outside") << QByteArray("it leads outside the build directory");
}

// Damages a fresh copy in one way, then expects the dry run to fail without touching it and the
// real run to fail with the same status, output and messages. The dry run goes first, so that it
// meets the tree just as it was damaged.
void DryRunTest::failsAsTheRunWould()
{
    QFETCH(QString, damage);
    QFETCH(QByteArray, reason);
    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(makeBuild(scratch, QString()));
    const QString build = scratch.build();
    const QString reply = build + u'/' + replyDir;
    const QString cache = reply + u"/cache-v2-f9df862bfffbe5d45081.json";
    if (damage == u"a damaged index") {
        QVERIFY(writeFile(reply + u"/index-2026-12-20T20-20-40-0268.json", QByteArray()));
    } else if (damage == u"a cache reply of another kind") {
        // Written under the name that fits its own content, so that only the kind is out of place.
        const QByteArray other = R"({"kind":"toolchains"})";
        QVERIFY(QFile::remove(cache));
        QVERIFY(writeFile(reply + u'/' + hashName(QStringLiteral("cache-v2"), other), other));
    } else if (damage == u"a lost record") {
        // Lost, and CMake wrote the index afresh: it cannot be told what the
        // other files were mapped with.
        const QString index = reply + u"/index-2026-12-20T20-20-40-0268.json";
        // Read before the run maps the file, to be put back over the mapped index once the record
        // is gone.
        const QByteArray fresh = readFile(index);
        QVERIFY(runEnded(runKorvane(build, { QStringLiteral("--keep-query"), sysroot, workspace }),
            QByteArray(), 0));
        QVERIFY(QFile::remove(build + u'/' + recordFile));
        QVERIFY(writeFile(index, fresh));
    } else {
        QVERIFY(writeFile(scratch.root() + u"/outside.json", R"({"a":"/workspace"})"));
        // Where the system lets the test make no symbolic link, the row is skipped, not failed.
        if (!makeSymbolicLink(scratch.root() + u"/outside.json", reply + u"/outside.json"))
            QSKIP(noSymbolicLinks);
    }
    const QStringList arguments { QStringLiteral("--verbose"), sysroot, workspace };
    const Tree before = snapshot(build);

    const ToolRun dry = runKorvane(build, QStringList { QStringLiteral("--dry-run") } + arguments);
    QCOMPARE(dry.exitStatus, QProcess::NormalExit);
    QCOMPARE(dry.exitCode, 1);
    QCOMPARE(dry.output, withNativeLineEnds("Mapping error!\n"));
    QVERIFY2(dry.errors.startsWith("korvane: cannot "), dry.errors.constData());
    // Only the start and the end of the message are fixed; what stands between them is left open.
    QVERIFY2(dry.errors.endsWith(withNativeLineEnds(reason + '\n')), dry.errors.constData());
    const QStringList differ = differences(before, snapshot(build));
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(u", ")));

    const ToolRun run = runKorvane(build, arguments);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, dry.output);
    QCOMPARE(run.errors, dry.errors);
}

// The README's listing of the bundled example is the listing a dry run gives,
// and its --verbose lines are among those it writes.
void DryRunTest::readmeShowsTheExample()
{
    const QByteArray readme = readFile(QStringLiteral(KORVANE_SOURCE_DIR "/README.md"));
    const QByteArray command = "$ korvane --dry-run /home/me/sysroot /home/me/project\n";
    const qsizetype start = readme.indexOf(command);
    QVERIFY2(start >= 0, "the README shows no dry run of the example");
    // The listing runs from the line after the command to the fence that closes the block.
    const qsizetype end = readme.indexOf("```", start);
    const QByteArray listing = readme.mid(start + command.size(), end - start - command.size());
    // The 4 skips the fence and its line end, so that the text starts at "korvane: ".
    const qsizetype verboseStart = readme.indexOf("```\nkorvane: ", end) + 4;
    const QList<QByteArray> verboseLines
        = readme.mid(verboseStart, readme.indexOf("\n```", verboseStart) - verboseStart)
              .split('\n');
    QCOMPARE(verboseLines.size(), 3);

    ScratchBuild scratch;
    QVERIFY(scratch.isValid());
    // A plain copy without the compile_commands.json that makeBuild() adds, because the README
    // shows the bundled example as it is.
    QVERIFY(copyTree(QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build"), scratch.build()));
    const ToolRun run = runKorvane(scratch.build(),
        { QStringLiteral("--dry-run"), QStringLiteral("--verbose"), sysroot, workspace });
    QCOMPARE(run.exitCode, 0);
    QByteArray output = run.output;
#ifdef Q_OS_WIN
    // Every file gets CR LF there, so those without a changed path are listed too.
    const QList<QByteArray> lines = output.split('\n');
    output.clear();
    for (const QByteArray &line : lines) {
        if (!line.startsWith("0\t"))
            output += line + '\n';
    }
    // The split left an empty last element, and the loop gave it a line end too many.
    output.chop(1);
#endif
    QCOMPARE(output, withNativeLineEnds(listing));
    const QByteArray errors = QByteArray(run.errors).replace("\r\n", "\n");
    // The lines only have to be somewhere in the messages, since the README shows just some of
    // them.
    for (const QByteArray &line : verboseLines) {
        // The time differs from run to run; on Windows, so do the counts.
        QByteArray fixed = line.left(line.lastIndexOf(", "));
#ifdef Q_OS_WIN
        const qsizetype counts = fixed.indexOf("dry run, nothing changed: ");
        if (counts >= 0)
            fixed.truncate(counts);
#endif
        QVERIFY2(errors.contains(fixed), fixed.constData());
    }
}

// A QCoreApplication is enough for running the tool, so the test needs no display.
QTEST_GUILESS_MAIN(DryRunTest)
#include "dry_run_test.moc"
