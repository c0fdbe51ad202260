// The workflow of an IDE with a real CMake: configure, map, configure again
// (CMake keeps every reply file whose content it would write again, so those
// still hold mapped paths), map again. Nothing may come out mapped twice.

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

namespace {

const QString sysroot = QStringLiteral("/host/sysroot");
const QString workspace = QStringLiteral("/host/proj");

QMap<QString, QByteArray> readReply(const QString &build)
{
    return readDirectory(build + u"/.cmake/api/v1/reply");
}

bool run(const QString &program, const QStringList &arguments, const QString &directory,
    QByteArray *output = nullptr)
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

QByteArray projectText(bool withTool)
{
    QByteArray text = R"(cmake_minimum_required(VERSION 3.16)
project(rerun CXX)
set(INCLUDE_INSTALL_DIR /usr/include CACHE PATH "")
set(EXTRA_DIRS "/opt/cross/armv7/sys-root/usr/include;/usr/share/rerun" CACHE STRING "")
add_library(core STATIC core.cpp)
target_include_directories(core PUBLIC include /usr/local/include /opt/cross/armv7/sys-root/usr/include)
target_link_directories(core PUBLIC /usr/lib /opt/cross/armv7/sys-root/usr/lib64)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE core)
)";
    if (withTool)
        text += "add_executable(tool main.cpp)\ntarget_link_libraries(tool PRIVATE core)\n";
    return text;
}

} // namespace

class ReconfigureTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void reconfigureThenMapAgain();

private:
    bool configure();
    bool mapReply();
    void verifyMappedOnce(const QMap<QString, QByteArray> &files);

    QString m_cmake;
    QString m_project;
    bool m_madeWorkspace = false;
};

void ReconfigureTest::initTestCase()
{
    m_cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    if (m_cmake.isEmpty())
        QSKIP("cmake is not on PATH");
    const QString root = QStringLiteral("/workspace");
    m_madeWorkspace = !QFileInfo::exists(root);
    if (m_madeWorkspace && !QDir().mkpath(root))
        QSKIP(
            "/workspace cannot be made here (it needs root); the container workflow is not tried");
    m_project = root + u"/korvane-rerun-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    if (!QDir().mkpath(m_project + u"/build"))
        QSKIP("/workspace takes no new directory here; the container workflow is not tried");
}

void ReconfigureTest::cleanupTestCase()
{
    if (!m_project.isEmpty())
        QDir(m_project).removeRecursively();
    if (m_madeWorkspace)
        QDir().rmdir(QStringLiteral("/workspace"));
}

bool ReconfigureTest::configure()
{
    // What an IDE does before every configure.
    const QString query = m_project + u"/build/.cmake/api/v1/query/";
    for (const char *kind : { "codemodel-v2", "cache-v2", "cmakeFiles-v1", "toolchains-v1" }) {
        if (!writeFile(query + QLatin1StringView(kind), QByteArray()))
            return false;
    }
    QStringList arguments { QStringLiteral("-S"), m_project, QStringLiteral("-B"),
        m_project + u"/build" };
    if (!QStandardPaths::findExecutable(QStringLiteral("ninja")).isEmpty())
        arguments << QStringLiteral("-G") << QStringLiteral("Ninja");
    return run(m_cmake, arguments, m_project);
}

bool ReconfigureTest::mapReply()
{
    QByteArray output;
    if (!run(
            QStringLiteral(KORVANE_BINARY), { sysroot, workspace }, m_project + u"/build", &output))
        return false;
    if (!output.isEmpty())
        qWarning("korvane printed: %s", output.constData());
    return output.isEmpty();
}

void ReconfigureTest::verifyMappedOnce(const QMap<QString, QByteArray> &files)
{
    QVERIFY(!files.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY2(!it.value().contains("/workspace"), qPrintable(it.key()));
        QVERIFY2(!it.value().contains("/host/sysroot/host/sysroot"), qPrintable(it.key()));
        QVERIFY2(!it.value().contains("/opt/cross/armv7/sys-root/usr"), qPrintable(it.key()));
    }
    const auto cache = std::find_if(files.keyBegin(), files.keyEnd(),
        [](const QString &name) { return name.startsWith(u"cache-"); });
    QVERIFY(cache != files.keyEnd());
    QVERIFY(files.value(*cache).contains(
        "\"value\": \"/host/sysroot/usr/include;/host/sysroot/usr/share/rerun\""));
    QVERIFY(files.value(*cache).contains("\"value\": \"/usr/include\""));
}

void ReconfigureTest::reconfigureThenMapAgain()
{
    QVERIFY(writeFile(m_project + u"/CMakeLists.txt", projectText(false)));
    QVERIFY(writeFile(m_project + u"/core.cpp", "int core() { return 1; }\n"));
    QVERIFY(writeFile(m_project + u"/main.cpp", "int main() { return 0; }\n"));
    QVERIFY(writeFile(m_project + u"/include/core.h", "int core();\n"));

    QVERIFY(configure());
    QVERIFY(mapReply());
    const QMap<QString, QByteArray> first = readReply(m_project + u"/build");
    verifyMappedOnce(first);
    if (QTest::currentTestFailed())
        return;

    // A new target changes the codemodel and the index; the rest is kept.
    QVERIFY(writeFile(m_project + u"/CMakeLists.txt", projectText(true)));
    QVERIFY(configure());
    const QMap<QString, QByteArray> reconfigured = readReply(m_project + u"/build");
    QStringList kept;
    for (auto it = reconfigured.cbegin(); it != reconfigured.cend(); ++it) {
        if (first.value(it.key()) == it.value())
            kept << it.key();
    }
    QVERIFY2(std::any_of(kept.cbegin(), kept.cend(),
                 [](const QString &name) { return name.startsWith(u"cache-"); }),
        "CMake wrote the cache reply afresh, so this run does not show the re-run case");
    QVERIFY(kept.size() < reconfigured.size());

    QVERIFY(mapReply());
    const QMap<QString, QByteArray> second = readReply(m_project + u"/build");
    verifyMappedOnce(second);
    if (QTest::currentTestFailed())
        return;
    for (const QString &name : std::as_const(kept))
        QCOMPARE(second.value(name), first.value(name));

    QVERIFY(mapReply());
    QCOMPARE(readReply(m_project + u"/build"), second);
}

QTEST_GUILESS_MAIN(ReconfigureTest)
#include "reconfigure_test.moc"
