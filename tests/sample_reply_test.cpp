// Runs the built tool on the recorded reply in examples/sample-build and holds
// every string it wrote to the regular-expression rules, plus a few results
// worked out by hand.

#include "mapping_paths.h"
#include "rule_patterns.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// These two strings are both handed to the tool and used to work out expected values. The result
// tables below spell them out as literal text, so changing either one means changing those rows
// too.
const QString sysrootPath = u"/home/u/sysroot"_s;
const QString workspacePath = u"/home/u/proj"_s;

// Built on the first call and then shared by all rule checks. The sysroot comes first and the
// workspace second, the same order in which initTestCase passes them to the tool.
const MappingPaths &mappingPaths()
{
    static const MappingPaths paths { sysrootPath, workspacePath };
    return paths;
}

QString fixturePath()
{
    // The macro has to expand to a string literal, because it is joined to the rest of the path by
    // literal concatenation at compile time.
    return QStringLiteral(KORVANE_SOURCE_DIR "/examples/sample-build");
}

// Cache files are set apart because the mapping of a cache value depends on the name of its entry,
// which a plain walk over all strings can't take into account.
bool isCacheFile(const QString &name)
{
    return name.startsWith(u"cache-");
}

// Text that can't be parsed gives a null document, so a caller that passes no `error` sees it as
// empty. On success `error` is reset to an empty string, which lets a caller reuse one variable
// for several parses.
QJsonDocument parsed(const QByteArray &text, QString *error = nullptr)
{
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (error)
        *error
            = parseError.error == QJsonParseError::NoError ? QString() : parseError.errorString();
    return document;
}

// Gives compareLockstep and valueAt a single value to start from. A null document becomes an empty
// object, so two unreadable texts would compare as equal here; replyFileStaysJson is the test that
// rejects such text.
QJsonValue rootValue(const QJsonDocument &document)
{
    if (document.isArray())
        return document.array();
    return document.object();
}

using StringMap = std::function<QString(const QString &)>;

// Empty when `mapped` has the shape of `original` and each string, object
// keys included, is `mapString` of the original one; otherwise where the two
// first part.
QString compareLockstep(const QJsonValue &original, const QJsonValue &mapped,
    const StringMap &mapString, const QString &where)
{
    // Must come first: the conversions below return an empty default for a value of another type,
    // so a string turned into a number would be reported as an empty string instead of a type
    // change.
    if (original.type() != mapped.type())
        return where + u": type changed"_s;
    switch (original.type()) {
    case QJsonValue::String: {
        const QString expected = mapString(original.toString());
        if (mapped.toString() != expected)
            return where + u": \""_s + mapped.toString() + u"\", expected \""_s + expected
                + u"\" from \""_s + original.toString() + u'"';
        return {};
    }
    case QJsonValue::Array: {
        const QJsonArray from = original.toArray();
        const QJsonArray to = mapped.toArray();
        // The loop runs over the original's indexes only, so without this check extra elements at
        // the end of the mapped array would go unnoticed.
        if (from.size() != to.size())
            return where + u": array size changed"_s;
        for (qsizetype i = 0; i < from.size(); ++i) {
            // `where` grows by one step per level, so a failure deep inside reads like a path,
            // such as name/toolchains/0/compiler/path. The first difference ends the whole walk.
            const QString error = compareLockstep(
                from.at(i), to.at(i), mapString, where + u'/' + QString::number(i));
            if (!error.isEmpty())
                return error;
        }
        return {};
    }
    case QJsonValue::Object: {
        const QJsonObject from = original.toObject();
        const QJsonObject to = mapped.toObject();
        // Keys are mapped like any other string, so the expected key set is computed, not copied.
        // If two original keys mapped to the same text, this list would hold it twice while the
        // mapped object holds it once, and the comparison would fail.
        QStringList expectedKeys;
        for (auto it = from.begin(); it != from.end(); ++it)
            expectedKeys.append(mapString(it.key()));
        QStringList keys = to.keys();
        // Mapping can change how keys sort: /usr/include comes after /opt, but
        // /home/u/sysroot/usr/include comes before it. Sorting both lists makes the comparison
        // independent of that.
        expectedKeys.sort();
        keys.sort();
        if (keys != expectedKeys)
            return where + u": keys "_s + keys.join(u',') + u", expected "_s
                + expectedKeys.join(u',');
        for (auto it = from.begin(); it != from.end(); ++it) {
            // The value is looked up under the mapped key, which the key comparison above has
            // shown to exist. The reported path uses the original key, so it can be found in the
            // recorded file.
            const QString error = compareLockstep(
                it.value(), to.value(mapString(it.key())), mapString, where + u'/' + it.key());
            if (!error.isEmpty())
                return error;
        }
        return {};
    }
    // Numbers, booleans and null are not subject to any rule and must come through exactly as
    // recorded.
    default:
        return original == mapped ? QString() : where + u": value changed"_s;
    }
}

// The value at a slash-separated path of keys and array indexes.
QJsonValue valueAt(QJsonValue value, const QString &path)
{
    // For example, toolchains/0/compiler/path takes the key toolchains, then element 0 of that
    // array, then two more keys. Whether a part is a key or an index is decided by the value
    // reached so far, not by how the part looks.
    const QStringList parts = path.split(u'/');
    for (const QString &part : parts) {
        if (value.isArray()) {
            bool ok = false;
            const int index = part.toInt(&ok);
            // A part that isn't a number can't index an array. An index past the end and a missing
            // key also end up undefined, and toString() turns that into an empty string, which
            // matches none of the recorded texts in the table.
            if (!ok)
                return QJsonValue(QJsonValue::Undefined);
            value = value.toArray().at(index);
        } else {
            value = value.toObject().value(part);
        }
    }
    return value;
}

// Scans the entries in order and returns the first one with this name. An unknown name gives an
// empty object, whose value then reads as an empty string.
QJsonObject cacheEntry(const QByteArray &text, const QString &name)
{
    const QJsonArray entries = parsed(text).object().value(u"entries").toArray();
    for (const QJsonValue &entry : entries) {
        if (entry.toObject().value(u"name").toString() == name)
            return entry.toObject();
    }
    return {};
}

// The help text is not a direct member of the entry but one of the name and value pairs in its
// properties array. The result is empty when there is no such pair.
QString helpString(const QJsonObject &entry)
{
    const QJsonArray properties = entry.value(u"properties").toArray();
    for (const QJsonValue &property : properties) {
        if (property.toObject().value(u"name").toString() == u"HELPSTRING")
            return property.toObject().value(u"value").toString();
    }
    return {};
}

} // namespace

// The tool runs once, in initTestCase, and the test functions only read the snapshots taken before
// and after that run. They don't depend on each other's order. Qt Test calls initTestCase before
// any _data function, which is why those can build their rows from the loaded files.
class SampleReplyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void runsSilently();
    void removesQuery();
    void keepsReplyFileNames();

    void replyFileStaysJson_data();
    void replyFileStaysJson();
    void replyStringsFollowRules_data();
    void replyStringsFollowRules();
    void cacheFollowsRules();

    void replyKnownResults_data();
    void replyKnownResults();
    void cacheKnownValues_data();
    void cacheKnownValues();
    void cacheKeepsHelpStrings();

private:
    QString fileNamed(const QString &prefix) const;

    // The tool works on a copy in here, so the recorded example in the source tree stays as it is.
    // The directory is deleted along with the test object.
    QTemporaryDir m_workDir;
    // Filled from the fixture, not from the working copy. Its keys are the file names that label
    // the test rows and that fileNamed searches.
    QMap<QString, QByteArray> m_originalFiles;
    QMap<QString, QByteArray> m_mappedFiles;
    // Kept so that runsSilently can judge the run. A bad run then shows up as one failing test
    // instead of stopping all of them in initTestCase.
    ToolRun m_run;
};

void SampleReplyTest::initTestCase()
{
    const QString replyPath = u"/.cmake/api/v1/reply"_s;
    // Without a query directory in the fixture, removesQuery would pass even if the tool removed
    // nothing.
    QVERIFY(QFileInfo(fixturePath() + u"/.cmake/api/v1/query"_s).isDir());
    m_originalFiles = readDirectory(fixturePath() + replyPath);
    // Guards against an empty or misplaced fixture, for which the per-file tests would have hardly
    // any rows to check.
    QVERIFY(m_originalFiles.size() > 3);

    QVERIFY(m_workDir.isValid());
    // The copy has to be complete before the tool runs, and the second snapshot has to be taken
    // after it.
    QVERIFY(copyTree(fixturePath(), m_workDir.path()));

    m_run = runKorvane(m_workDir.path(), { sysrootPath, workspacePath });

    m_mappedFiles = readDirectory(m_workDir.path() + replyPath);
}

// Reply file names carry a suffix after the prefix, so tests ask for them by prefix. The hyphen at
// the end of target-sample_app- keeps out targets whose names merely begin the same way. No match
// and several matches both give an empty string, which callers must check for.
QString SampleReplyTest::fileNamed(const QString &prefix) const
{
    QStringList names;
    for (auto it = m_originalFiles.keyBegin(); it != m_originalFiles.keyEnd(); ++it) {
        if (it->startsWith(prefix))
            names.append(*it);
    }
    return names.size() == 1 ? names.first() : QString();
}

void SampleReplyTest::runsSilently()
{
    QVERIFY(runEnded(m_run, QByteArray(), 0));
}

void SampleReplyTest::removesQuery()
{
    QVERIFY(!QFileInfo::exists(m_workDir.filePath(u".cmake/api/v1/query"_s)));
    // Shows that only the query went, not the whole directory tree around it.
    QVERIFY(QFileInfo(m_workDir.filePath(u".cmake/api/v1/reply"_s)).isDir());
}

void SampleReplyTest::keepsReplyFileNames()
{
    // Nothing added (no leftover temporary file) and nothing lost.
    QCOMPARE(m_mappedFiles.keys(), m_originalFiles.keys());
}

void SampleReplyTest::replyFileStaysJson_data()
{
    // One row per recorded file, labelled with its name, so a failure points straight at the file.
    QTest::addColumn<QString>("name");
    for (auto it = m_originalFiles.keyBegin(); it != m_originalFiles.keyEnd(); ++it)
        QTest::newRow(qPrintable(*it)) << *it;
}

void SampleReplyTest::replyFileStaysJson()
{
    QFETCH(QString, name);
    QString error;
    // The recorded text is parsed first so that a damaged fixture is reported as such and not
    // blamed on the tool.
    parsed(m_originalFiles.value(name), &error);
    QVERIFY2(error.isEmpty(), qPrintable(u"recorded: "_s + error));
    QVERIFY(m_mappedFiles.contains(name));
    const QJsonDocument document = parsed(m_mappedFiles.value(name), &error);
    QVERIFY2(error.isEmpty(), qPrintable(u"mapped: "_s + error));
    QVERIFY(document.isObject());
}

void SampleReplyTest::replyStringsFollowRules_data()
{
    QTest::addColumn<QString>("name");
    for (auto it = m_originalFiles.keyBegin(); it != m_originalFiles.keyEnd(); ++it) {
        // Cache files are left to cacheFollowsRules, which maps each value together with its entry
        // name.
        if (!isCacheFile(*it))
            QTest::newRow(qPrintable(*it)) << *it;
    }
}

void SampleReplyTest::replyStringsFollowRules()
{
    QFETCH(QString, name);
    // The mapping function can only return a string, so a failure inside it is passed out through
    // this flag. QVERIFY can't be used in there, since it leaves the enclosing function without
    // returning a value.
    bool patternsFailed = false;
    const StringMap mapString = [&patternsFailed](const QString &text) {
        QString mapped = text;
        if (!RulePatterns::mapReplyText(mappingPaths(), mapped))
            patternsFailed = true;
        return mapped;
    };
    // The walk applies the rules to every recorded string and compares with what the tool wrote.
    // This catches both a missed rewrite and an unwanted one.
    const QString error = compareLockstep(rootValue(parsed(m_originalFiles.value(name))),
        rootValue(parsed(m_mappedFiles.value(name))), mapString, name);
    QVERIFY(!patternsFailed);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Independent of the rules' code: no container workspace path survives.
    QVERIFY(!m_mappedFiles.value(name).contains("/workspace"));
}

void SampleReplyTest::cacheFollowsRules()
{
    const QString name = fileNamed(u"cache-v2-"_s);
    QVERIFY(!name.isEmpty());
    QJsonObject original = parsed(m_originalFiles.value(name)).object();
    QJsonObject mapped = parsed(m_mappedFiles.value(name)).object();

    // Taking the entries out leaves the rest of each file, which must then be equal without any
    // mapping.
    const QJsonArray originalEntries = original.take(u"entries").toArray();
    const QJsonArray mappedEntries = mapped.take(u"entries").toArray();
    QCOMPARE(mapped, original);
    // Together with the size comparison below, this makes sure the loop has a fair number of
    // entries to check and that both arrays can be indexed in step.
    QVERIFY(originalEntries.size() > 20);
    QCOMPARE(mappedEntries.size(), originalEntries.size());

    int changed = 0;
    for (qsizetype i = 0; i < originalEntries.size(); ++i) {
        QJsonObject expected = originalEntries.at(i).toObject();
        const QString entryName = expected.value(u"name").toString();
        QVERIFY(expected.value(u"value").isString());
        QString value = expected.value(u"value").toString();
        // The entry name goes in with the value because some names switch rules off: /usr/lib
        // moves under the sysroot in SAMPLE_LIB_DIR but stays in CMAKE_EXE_LINKER_FLAGS. `value`
        // is rewritten in place.
        QVERIFY(RulePatterns::mapCacheValue(mappingPaths(), entryName, value));
        if (value != expected.value(u"value").toString())
            ++changed;
        // Only this member is replaced, so comparing whole objects also requires the name, type
        // and properties to be untouched and the entries to keep their order.
        expected[u"value"] = value;
        QVERIFY2(mappedEntries.at(i).toObject() == expected, qPrintable(entryName));
    }
    // If no value needed mapping, the loop would pass for a tool that leaves the cache alone.
    QVERIFY(changed > 0);
}

void SampleReplyTest::replyKnownResults_data()
{
    // `file` is a prefix for fileNamed and `path` a route for valueAt. The mapped texts are
    // written by hand, so they would expose a mistake that RulePatterns and the tool have in
    // common.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("mapped");

    QTest::newRow("codemodel source")
        << u"codemodel-v2-"_s << u"paths/source"_s << u"/workspace"_s << u"/home/u/proj"_s;
    QTest::newRow("codemodel build") << u"codemodel-v2-"_s << u"paths/build"_s
                                     << u"/workspace/build"_s << u"/home/u/proj/build"_s;
    QTest::newRow("cmake root") << u"index-"_s << u"cmake/paths/root"_s
                                << u"/usr/share/cmake-3.25"_s
                                << u"/home/u/sysroot/usr/share/cmake-3.25"_s;
    // Programs in /usr/bin keep their path, unlike the /usr/share path in the row above.
    QTest::newRow("cmake binary") << u"index-"_s << u"cmake/paths/cmake"_s << u"/usr/bin/cmake"_s
                                  << u"/usr/bin/cmake"_s;
    QTest::newRow("source include dir")
        << u"target-sample_app-"_s << u"compileGroups/0/includes/0/path"_s
        << u"/workspace/include"_s << u"/home/u/proj/include"_s;
    QTest::newRow("system include dir")
        << u"target-sample_app-"_s << u"compileGroups/0/includes/1/path"_s
        << u"/usr/include/sample"_s << u"/home/u/sysroot/usr/include/sample"_s;
    // The cross sysroot prefix is replaced, not kept below the new one: /opt/cross/armv7/sys-root
    // drops out and /usr/include follows /home/u/sysroot directly.
    QTest::newRow("sysroot include dir")
        << u"target-sample_app-"_s << u"compileGroups/0/includes/2/path"_s
        << u"/opt/cross/armv7/sys-root/usr/include"_s << u"/home/u/sysroot/usr/include"_s;
    QTest::newRow("define with escaped quotes")
        << u"target-sample_core-"_s << u"compileGroups/0/defines/0/define"_s
        << u"SAMPLE_DATA_DIR=\"/usr/share/sample\""_s
        << u"SAMPLE_DATA_DIR=\"/home/u/sysroot/usr/share/sample\""_s;
    // One string can hold many paths, each directly after its option letters. In the prefix map
    // the path ends at the second equals sign, so /workspace=. becomes /home/u/proj=. with the
    // tail kept.
    QTest::newRow("compile flags")
        << u"target-sample_core-"_s << u"compileGroups/0/compileCommandFragments/0/fragment"_s
        << u"-I/usr/local/include -I/opt/cross/armv7/sys-root/usr/include -B/usr/lib/gcc "
           "-fmacro-prefix-map=/workspace=. -g"_s
        << u"-I/home/u/sysroot/usr/local/include -I/home/u/sysroot/usr/include "
           "-B/home/u/sysroot/usr/lib/gcc -fmacro-prefix-map=/home/u/proj=. -g"_s;
    // A /usr/lib path after -specs= stays, although the -B/usr/lib/gcc in the row above is mapped.
    QTest::newRow("specs compile option")
        << u"target-sample_core-"_s << u"compileGroups/0/compileCommandFragments/1/fragment"_s
        << u"-specs=/usr/lib/x.specs"_s << u"-specs=/usr/lib/x.specs"_s;
    QTest::newRow("specs link option")
        << u"target-sample_app-"_s << u"link/commandFragments/2/fragment"_s
        << u"-specs=/usr/lib/x.specs"_s << u"-specs=/usr/lib/x.specs"_s;
    // The second path follows a comma inside a -Wl option, so a comma has to count as a place
    // where a path can start.
    QTest::newRow("executable link flags")
        << u"target-sample_app-"_s << u"link/commandFragments/1/fragment"_s
        << u"-L/usr/lib -Wl,-rpath-link,/opt/cross/armv7/sys-root/usr/lib"_s
        << u"-L/home/u/sysroot/usr/lib -Wl,-rpath-link,/home/u/sysroot/usr/lib"_s;
    QTest::newRow("sysroot library path")
        << u"target-sample_app-"_s << u"link/commandFragments/4/fragment"_s
        << u"-L/opt/cross/armv7/sys-root/usr/lib"_s << u"-L/home/u/sysroot/usr/lib"_s;
    // Both parts of the colon-separated list are mapped, each by its own rule, and the colon at
    // the end survives.
    QTest::newRow("rpath") << u"target-sample_app-"_s << u"link/commandFragments/5/fragment"_s
                           << u"-Wl,-rpath,/opt/cross/armv7/sys-root/usr/lib:/workspace/build:"_s
                           << u"-Wl,-rpath,/home/u/sysroot/usr/lib:/home/u/proj/build:"_s;
    // Here lib64 after -L is mapped as well. The bare /usr/lib64 in the cache table stays as it
    // is.
    QTest::newRow("shared link flags with lib64")
        << u"target-sample_greet-"_s << u"link/commandFragments/0/fragment"_s
        << u"-L/usr/lib64 -L/usr/lib -Wl,--version-script=/usr/share/sample/greet.map"_s
        << u"-L/home/u/sysroot/usr/lib64 -L/home/u/sysroot/usr/lib "
           "-Wl,--version-script=/home/u/sysroot/usr/share/sample/greet.map"_s;
    QTest::newRow("sysroot lib64 path")
        << u"target-sample_greet-"_s << u"link/commandFragments/1/fragment"_s
        << u"-L/opt/cross/armv7/sys-root/usr/lib64"_s << u"-L/home/u/sysroot/usr/lib64"_s;
    // The index is the position in the recorded list, so recording the fixture again with another
    // compiler setup may shift it.
    QTest::newRow("implicit include dir")
        << u"toolchains-v1-"_s << u"toolchains/0/compiler/implicit/includeDirectories/6"_s
        << u"/usr/include"_s << u"/home/u/sysroot/usr/include"_s;
    QTest::newRow("implicit gcc include dir")
        << u"toolchains-v1-"_s << u"toolchains/0/compiler/implicit/includeDirectories/3"_s
        << u"/usr/lib/gcc/x86_64-linux-gnu/12/include"_s
        << u"/home/u/sysroot/usr/lib/gcc/x86_64-linux-gnu/12/include"_s;
    QTest::newRow("compiler path") << u"toolchains-v1-"_s << u"toolchains/0/compiler/path"_s
                                   << u"/usr/bin/c++"_s << u"/usr/bin/c++"_s;
    QTest::newRow("cmake module input")
        << u"cmakeFiles-v1-"_s << u"inputs/1/path"_s
        << u"/usr/share/cmake-3.25/Modules/CMakeDetermineSystem.cmake"_s
        << u"/home/u/sysroot/usr/share/cmake-3.25/Modules/CMakeDetermineSystem.cmake"_s;
}

void SampleReplyTest::replyKnownResults()
{
    QFETCH(QString, file);
    QFETCH(QString, path);
    QFETCH(QString, recorded);
    QFETCH(QString, mapped);

    const QString name = fileNamed(file);
    QVERIFY2(!name.isEmpty(), qPrintable(file));
    // The first check guards the row against a re-recorded fixture.
    QCOMPARE(valueAt(rootValue(parsed(m_originalFiles.value(name))), path).toString(), recorded);
    QCOMPARE(valueAt(rootValue(parsed(m_mappedFiles.value(name))), path).toString(), mapped);
}

void SampleReplyTest::cacheKnownValues_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<QString>("mapped");

    // Names that switch a rule off.
    QTest::newRow("INCLUDE_INSTALL_DIR keeps include")
        << u"INCLUDE_INSTALL_DIR"_s << u"/usr/include/sample"_s << u"/usr/include/sample"_s;
    // The exemption covers the whole semicolon-separated list, including the part below the cross
    // sysroot.
    QTest::newRow("LIB_INSTALL_DIR keeps lib")
        << u"LIB_INSTALL_DIR"_s << u"/usr/lib/sample;/opt/cross/armv7/sys-root/usr/lib"_s
        << u"/usr/lib/sample;/opt/cross/armv7/sys-root/usr/lib"_s;
    QTest::newRow("SHARE_INSTALL_PREFIX keeps share")
        << u"SHARE_INSTALL_PREFIX"_s << u"/usr/share"_s << u"/usr/share"_s;
    // The same flags as in the "compile flags" reply row, apart from -g, but -B/usr/lib/gcc stays.
    // The include and workspace paths still change, so the name switches off the lib rule alone.
    QTest::newRow("CMAKE_CXX_FLAGS keeps lib only")
        << u"CMAKE_CXX_FLAGS"_s
        << u"-I/usr/local/include -I/opt/cross/armv7/sys-root/usr/include -B/usr/lib/gcc "
           "-fmacro-prefix-map=/workspace=."_s
        << u"-I/home/u/sysroot/usr/local/include -I/home/u/sysroot/usr/include "
           "-B/usr/lib/gcc -fmacro-prefix-map=/home/u/proj=."_s;
    QTest::newRow("CMAKE_EXE_LINKER_FLAGS keeps lib")
        << u"CMAKE_EXE_LINKER_FLAGS"_s
        << u"-L/usr/lib -Wl,-rpath-link,/opt/cross/armv7/sys-root/usr/lib"_s
        << u"-L/usr/lib -Wl,-rpath-link,/opt/cross/armv7/sys-root/usr/lib"_s;
    // Both -L paths stay while the version script below /usr/share moves, so different parts of
    // one value can have different outcomes.
    QTest::newRow("CMAKE_SHARED_LINKER_FLAGS keeps lib only")
        << u"CMAKE_SHARED_LINKER_FLAGS"_s
        << u"-L/usr/lib64 -L/usr/lib -Wl,--version-script=/usr/share/sample/greet.map"_s
        << u"-L/usr/lib64 -L/usr/lib -Wl,--version-script=/home/u/sysroot/usr/share/sample/greet.map"_s;
    QTest::newRow("CMAKE_MODULE_LINKER_FLAGS keeps lib")
        << u"CMAKE_MODULE_LINKER_FLAGS"_s
        << u"-L/usr/lib/sample -L/opt/cross/armv7/sys-root/usr/lib"_s
        << u"-L/usr/lib/sample -L/opt/cross/armv7/sys-root/usr/lib"_s;

    // Ordinary names get every rule.
    QTest::newRow("include dir") << u"SAMPLE_INCLUDE_DIR"_s << u"/usr/include/sample"_s
                                 << u"/home/u/sysroot/usr/include/sample"_s;
    QTest::newRow("sysroot local include dir")
        << u"SAMPLE_CROSS_INCLUDE_DIR"_s << u"/opt/cross/armv7/sys-root/usr/local/include"_s
        << u"/home/u/sysroot/usr/local/include"_s;
    QTest::newRow("lib dir") << u"SAMPLE_LIB_DIR"_s << u"/usr/lib/x86_64-linux-gnu"_s
                             << u"/home/u/sysroot/usr/lib/x86_64-linux-gnu"_s;
    // An ordinary name, so no exemption is at work: a cache value that is just /usr/lib64 isn't
    // treated as a /usr/lib path.
    QTest::newRow("lib64 dir left alone")
        << u"SAMPLE_LIB64_DIR"_s << u"/usr/lib64"_s << u"/usr/lib64"_s;
    QTest::newRow("sysroot share dir")
        << u"SAMPLE_DATA_DIR"_s << u"/opt/cross/armv7/sys-root/usr/share/sample"_s
        << u"/home/u/sysroot/usr/share/sample"_s;
    QTest::newRow("workspace path")
        << u"SAMPLE_SOURCE_COPY"_s << u"/workspace/include"_s << u"/home/u/proj/include"_s;
    // A directory name has to match in full: libexec is not lib, includes is not include and
    // shared is not share. /usr/local/lib stays too, although /usr/local/include is mapped.
    QTest::newRow("lookalikes left alone")
        << u"SAMPLE_LOOKALIKES"_s << u"/usr/libexec;/usr/includes;/usr/shared;/usr/local/lib"_s
        << u"/usr/libexec;/usr/includes;/usr/shared;/usr/local/lib"_s;
    QTest::newRow("home directory")
        << u"CMAKE_HOME_DIRECTORY"_s << u"/workspace"_s << u"/home/u/proj"_s;
    QTest::newRow("cache file dir")
        << u"CMAKE_CACHEFILE_DIR"_s << u"/workspace/build"_s << u"/home/u/proj/build"_s;
    QTest::newRow("compiler") << u"CMAKE_CXX_COMPILER"_s << u"/usr/bin/c++"_s << u"/usr/bin/c++"_s;
}

void SampleReplyTest::cacheKnownValues()
{
    QFETCH(QString, entry);
    QFETCH(QString, recorded);
    QFETCH(QString, mapped);

    const QString name = fileNamed(u"cache-v2-"_s);
    QVERIFY(!name.isEmpty());
    const QJsonObject before = cacheEntry(m_originalFiles.value(name), entry);
    const QJsonObject after = cacheEntry(m_mappedFiles.value(name), entry);
    // Checks the fixture before the tool: if the entry is missing or was recorded differently,
    // this line fails instead of the next one.
    QCOMPARE(before.value(u"value").toString(), recorded);
    QCOMPARE(after.value(u"value").toString(), mapped);
}

void SampleReplyTest::cacheKeepsHelpStrings()
{
    // Only values are rewritten; paths elsewhere in an entry stay.
    const QString name = fileNamed(u"cache-v2-"_s);
    QVERIFY(!name.isEmpty());
    const QByteArray mapped = m_mappedFiles.value(name);
    // The values of both entries are rewritten, as the table above shows, while their help texts
    // still name /usr/share, /usr/include and /workspace. That is also why the search for leftover
    // /workspace text can't be applied to cache files.
    QCOMPARE(helpString(cacheEntry(mapped, u"SAMPLE_DATA_DIR"_s)),
        u"Data path, below /usr/share of the cross sysroot"_s);
    QCOMPARE(helpString(cacheEntry(mapped, u"SAMPLE_INCLUDE_DIR"_s)),
        u"Headers in /usr/include/sample, from /workspace"_s);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(SampleReplyTest)

#include "sample_reply_test.moc"
