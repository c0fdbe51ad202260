/*
 * Checks how host paths, alone or inside the command lines of cmake and ctest, become the
 * environment's paths. Each check gets its directories from directoriesOf, which sends a small
 * RunConfig through hostDirectories, and hands them to environmentPath for one path or to
 * toEnvironment for a list of arguments. The two large checks run over tables of rows; the others
 * need directories of their own or look at the unmapped paths. The paths are plain text, and
 * nothing here creates them on disk.
 */
#include "host_paths.h"
#include "run_config.h"

#include <QTest>

Q_DECLARE_METATYPE(HostSpelling)

class HostPathsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once for each row
    // added there, so the two must be renamed together.
    void environmentPathOf_data();
    void environmentPathOf();
    void argumentsOfCMake_data();
    void argumentsOfCMake();
    void distributionShareIsTheSysroot();
    void unmappedPathsAreToldOnce();
    void ctestConfigurationStays();
};

namespace {

// Going through hostDirectories, instead of listing HostDirectory values by hand, also checks how
// a configuration turns into directories. With the defaults, sysroot and map are empty and the
// workspace is the one directory.
QList<HostDirectory> directoriesOf(const QString &workspace, const QString &sysroot = QString(),
    const QList<PathMapping> &map = {})
{
    RunConfig config;
    config.workspace = workspace;
    config.sysroot = sysroot;
    config.map = map;
    return hostDirectories(config);
}

} // namespace

// The directory list holds just the row's workspace, so a path is expected either at or below
// /workspace or not at all.
void HostPathsTest::environmentPathOf_data()
{
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<bool>("wsl");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // "-" for none

    const QString windows = QStringLiteral("C:\\Users\\me\\project");
    QTest::newRow("posix") << u"/home/me/p"_qs << false << u"/home/me/p/src/a.cpp"_qs
                           << u"/workspace/src/a.cpp"_qs;
    QTest::newRow("posix itself") << u"/home/me/p"_qs << false << u"/home/me/p"_qs
                                  << u"/workspace"_qs;
    // The separator at the end is dropped on both sides: neither the workspace's nor the path's
    // may leave "//" or a final "/" in the result.
    QTest::newRow("posix trailing slash")
        << u"/home/me/p/"_qs << false << u"/home/me/p/build/"_qs << u"/workspace/build"_qs;
    // "/home/me/project" begins with the text "/home/me/p", yet is no part of it. A match has to
    // end at a separator, so a plain prefix comparison would fail here.
    QTest::newRow("posix sibling")
        << u"/home/me/p"_qs << false << u"/home/me/project/x"_qs << u"-"_qs;
    QTest::newRow("posix case counts")
        << u"/home/me/p"_qs << false << u"/home/me/P/x"_qs << u"-"_qs;
    // The path starts with the workspace's text but resolves to /home/me/q, so ".." must be
    // resolved before the directories are compared.
    QTest::newRow("posix dot-dot out")
        << u"/home/me/p"_qs << false << u"/home/me/p/../q"_qs << u"-"_qs;
    // The reverse case: /home/me/q/../p/./x is /home/me/p/x once resolved, and so lies in the
    // workspace.
    QTest::newRow("posix dot-dot in")
        << u"/home/me/p"_qs << false << u"/home/me/q/../p/./x"_qs << u"/workspace/x"_qs;
    // In a POSIX path a backslash is an ordinary character of a name. It must not become "/", as
    // it does in a Windows path.
    QTest::newRow("posix backslash is a name")
        << u"/home/me/p"_qs << false << u"/home/me/p/a\\b"_qs << u"/workspace/a\\b"_qs;
    QTest::newRow("C:\\x") << windows << false << u"C:\\Users\\me\\project\\build"_qs
                           << u"/workspace/build"_qs;
    // The part below the workspace keeps its letters: "CMakeFiles" must arrive as written, because
    // case is ignored for comparing only.
    QTest::newRow("C:/x") << windows << false << u"C:/Users/me/project/build/CMakeFiles"_qs
                          << u"/workspace/build/CMakeFiles"_qs;
    QTest::newRow("c:/x") << windows << false << u"c:/users/ME/project/src/a.cpp"_qs
                          << u"/workspace/src/a.cpp"_qs;
    QTest::newRow("mixed separators")
        << windows << false << u"c:\\Users/me\\project/src"_qs << u"/workspace/src"_qs;
    QTest::newRow("other drive") << windows << false << u"D:\\Users\\me\\project"_qs << u"-"_qs;
    // Without a separator after the colon, Windows takes the path relative to the current
    // directory of drive C:, so it is not absolute.
    QTest::newRow("a relative drive path is none")
        << windows << false << u"C:project"_qs << u"-"_qs;
    QTest::newRow("\\\\wsl$\\Distro\\x")
        << u"\\\\wsl$\\Ubuntu\\home\\me\\p"_qs << false << u"\\\\wsl$\\Ubuntu\\home\\me\\p\\b"_qs
        << u"/workspace/b"_qs;
    // Two things differ from the workspace here, the server name and the case of "ubuntu", and
    // neither may prevent the match.
    QTest::newRow("\\\\wsl.localhost\\Distro\\x is the same place")
        << u"\\\\wsl$\\Ubuntu\\home\\me\\p"_qs << false
        << u"\\\\wsl.localhost\\ubuntu\\home\\me\\p\\build"_qs << u"/workspace/build"_qs;
    QTest::newRow("//wsl.localhost/Distro/x")
        << u"\\\\wsl.localhost\\Ubuntu\\home\\me\\p"_qs << false
        << u"//wsl.localhost/Ubuntu/home/me/p/build"_qs << u"/workspace/build"_qs;
    QTest::newRow("another distribution") << u"\\\\wsl$\\Ubuntu\\home\\me\\p"_qs << false
                                          << u"\\\\wsl$\\Debian\\home\\me\\p"_qs << u"-"_qs;
    // With wsl set, /mnt/c/Users/me/project/build reads as C:/Users/me/project/build, which is
    // below the Windows spelling of the workspace. The next row turns the spellings round.
    QTest::newRow("/mnt/c/x on WSL")
        << windows << true << u"/mnt/c/Users/me/project/build"_qs << u"/workspace/build"_qs;
    QTest::newRow("/mnt/c/x for C:\\ on WSL")
        << u"/mnt/c/Users/me/project"_qs << true << u"C:\\Users\\me\\project\\src"_qs
        << u"/workspace/src"_qs;
    // The same path as two rows above with wsl off: /mnt/c is then a directory like others and has
    // nothing to do with drive C:.
    QTest::newRow("/mnt/c/x elsewhere is a POSIX path")
        << windows << false << u"/mnt/c/Users/me/project/build"_qs << u"-"_qs;
    QTest::newRow("not a path") << windows << false << u"Debug"_qs << u"-"_qs;
}

void HostPathsTest::environmentPathOf()
{
    QFETCH(QString, workspace);
    QFETCH(bool, wsl);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const std::optional<QString> found
        = environmentPath(path, directoriesOf(workspace), HostSpelling { wsl });
    // No expected path is "-", so the marker cannot be confused with a translation.
    QCOMPARE(found.value_or(u"-"_qs), expected);
}

void HostPathsTest::argumentsOfCMake_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("-S and -B apart")
        << QStringList { u"-S"_qs, u"/h/p"_qs, u"-B"_qs, u"/h/p/build"_qs, u"-G"_qs, u"Ninja"_qs }
        << QStringList { u"-S"_qs, u"/workspace"_qs, u"-B"_qs, u"/workspace/build"_qs, u"-G"_qs,
               u"Ninja"_qs };
    QTest::newRow("-S and -B attached") << QStringList { u"-S/h/p"_qs, u"-B/h/p/b"_qs }
                                        << QStringList { u"-S/workspace"_qs, u"-B/workspace/b"_qs };
    QTest::newRow("-C and -P") << QStringList {
        u"-C"_qs, u"/h/p/init.cmake"_qs, u"-P/h/p/s.cmake"_qs
    } << QStringList { u"-C"_qs, u"/workspace/init.cmake"_qs, u"-P/workspace/s.cmake"_qs };
    QTest::newRow("--toolchain both ways")
        << QStringList { u"--toolchain"_qs, u"/h/p/tc.cmake"_qs, u"--toolchain=/h/p/tc.cmake"_qs }
        << QStringList { u"--toolchain"_qs, u"/workspace/tc.cmake"_qs,
               u"--toolchain=/workspace/tc.cmake"_qs };
    QTest::newRow("--install-prefix") << QStringList { u"--install-prefix=/h/p/out"_qs }
                                      << QStringList { u"--install-prefix=/workspace/out"_qs };
    QTest::newRow("--build DIR") << QStringList { u"--build"_qs, u"/h/p/build"_qs, u"-j"_qs,
        u"4"_qs } << QStringList { u"--build"_qs, u"/workspace/build"_qs, u"-j"_qs, u"4"_qs };
    QTest::newRow("--install DIR") << QStringList { u"--install"_qs, u"/h/p/build"_qs }
                                   << QStringList { u"--install"_qs, u"/workspace/build"_qs };
    QTest::newRow("--preset as it is")
        << QStringList { u"--preset"_qs, u"dev"_qs } << QStringList { u"--preset"_qs, u"dev"_qs };
    QTest::newRow("-D with type") << QStringList {
        u"-DCMAKE_TOOLCHAIN_FILE:FILEPATH=/h/p/tc.cmake"_qs
    } << QStringList { u"-DCMAKE_TOOLCHAIN_FILE:FILEPATH=/workspace/tc.cmake"_qs };
    // The value is split at ";" and each item judged by itself, so the relative item stays between
    // translated ones.
    QTest::newRow("-D apart, list items")
        << QStringList { u"-D"_qs, u"CMAKE_PREFIX_PATH=/h/p/a;/h/p/b;relative"_qs }
        << QStringList { u"-D"_qs, u"CMAKE_PREFIX_PATH=/workspace/a;/workspace/b;relative"_qs };
    QTest::newRow("-D not a path") << QStringList { u"-DCMAKE_BUILD_TYPE=Debug"_qs }
                                   << QStringList { u"-DCMAKE_BUILD_TYPE=Debug"_qs };
    // The value begins with "-I", not with a path, so it stays whole although a host path occurs
    // inside it.
    QTest::newRow("-D flags stay") << QStringList { u"-DCMAKE_CXX_FLAGS=-I/h/p/include -O2"_qs }
                                   << QStringList { u"-DCMAKE_CXX_FLAGS=-I/h/p/include -O2"_qs };
    QTest::newRow("a source directory alone")
        << QStringList { u"/h/p"_qs } << QStringList { u"/workspace"_qs };
    // Each argument is one list element, so a space needs no quoting and does not end the path.
    QTest::newRow("a path with a space") << QStringList { u"-B"_qs, u"/h/p/my build"_qs }
                                         << QStringList { u"-B"_qs, u"/workspace/my build"_qs };
    // The sysroot /srv/root is seen at "/", so just its prefix goes: /srv/root/usr/include becomes
    // /usr/include, without a doubled slash.
    QTest::newRow("the sysroot is the environment's root")
        << QStringList { u"-DX=/srv/root/usr/include"_qs }
        << QStringList { u"-DX=/usr/include"_qs };
    QTest::newRow("a map item's TO is its FROM")
        << QStringList { u"-DSDK=/h/sdk/lib"_qs } << QStringList { u"-DSDK=/opt/sdk/lib"_qs };
    // /h/p/third/x lies under both the workspace /h/p and the map item's /h/p/third. Were the
    // workspace to win, the result would be /workspace/third/x.
    QTest::newRow("the deepest directory wins")
        << QStringList { u"/h/p/third/x"_qs } << QStringList { u"/opt/third/x"_qs };
}

void HostPathsTest::argumentsOfCMake()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    // A PathMapping is written FROM first, so /h/sdk on the host is /opt/sdk in the environment.
    // The second item's host directory lies inside the workspace on purpose.
    const QList<HostDirectory> directories = directoriesOf(u"/h/p"_qs, u"/srv/root"_qs,
        { { u"/opt/sdk"_qs, u"/h/sdk"_qs }, { u"/opt/third"_qs, u"/h/p/third"_qs } });
    const TranslatedArguments translated
        = toEnvironment(u"cmake"_qs, arguments, directories, HostSpelling {});
    QCOMPARE(translated.arguments, expected);
    // Holds for every row: relative values, flags and translated paths must not be told as
    // unmapped.
    QCOMPARE(translated.unmapped, QStringList());
}

// On Windows, a WSL distribution's share is its root: the sysroot.
void HostPathsTest::distributionShareIsTheSysroot()
{
    // The workspace lies inside the sysroot here, so the first path below matches both and must
    // take the deeper one. The second matches the sysroot alone and keeps its path from the
    // distribution's root.
    const QList<HostDirectory> directories = directoriesOf(
        u"\\\\wsl.localhost\\Ubuntu\\home\\me\\p"_qs, u"\\\\wsl.localhost\\Ubuntu"_qs);
    QCOMPARE(environmentPath(u"\\\\wsl$\\Ubuntu\\home\\me\\p\\build"_qs, directories, {}),
        std::optional<QString>(u"/workspace/build"_qs));
    QCOMPARE(environmentPath(u"//wsl.localhost/Ubuntu/opt/tc.cmake"_qs, directories, {}),
        std::optional<QString>(u"/opt/tc.cmake"_qs));
    // A sysroot of "/" adds no directory. Otherwise every POSIX path would count as mapped, and
    // /opt/tc.cmake would be found here.
    QCOMPARE(environmentPath(u"/opt/tc.cmake"_qs, directoriesOf(u"/h/p"_qs, u"/"_qs), {}),
        std::optional<QString>());
}

void HostPathsTest::unmappedPathsAreToldOnce()
{
    // g++ occurs in two definitions but is expected once, in the order of first appearance.
    // /workspace/src names the environment's place already and is left out of the list, though no
    // host directory holds it.
    const TranslatedArguments translated = toEnvironment(u"cmake"_qs,
        { u"-DCMAKE_CXX_COMPILER=/usr/bin/g++"_qs, u"-DCMAKE_C_COMPILER=/usr/bin/gcc"_qs,
            u"-DOTHER=/usr/bin/g++"_qs, u"-B"_qs, u"C:/elsewhere"_qs, u"-DW=/workspace/src"_qs },
        directoriesOf(u"/h/p"_qs), HostSpelling {});
    QCOMPARE(translated.arguments.first(), u"-DCMAKE_CXX_COMPILER=/usr/bin/g++"_qs);
    QCOMPARE(translated.unmapped,
        QStringList({ u"/usr/bin/g++"_qs, u"/usr/bin/gcc"_qs, u"C:/elsewhere"_qs }));
}

void HostPathsTest::ctestConfigurationStays()
{
    // In the cmake rows -C takes a path; here its attached value is a configuration name and must
    // come through untouched, while the paths around it are translated.
    const TranslatedArguments translated = toEnvironment(u"ctest"_qs,
        { u"-CDebug"_qs, u"--test-dir"_qs, u"C:\\p\\build"_qs, u"--output-junit=C:/p/j.xml"_qs },
        directoriesOf(u"C:\\p"_qs), HostSpelling {});
    QCOMPARE(translated.arguments,
        QStringList({ u"-CDebug"_qs, u"--test-dir"_qs, u"/workspace/build"_qs,
            u"--output-junit=/workspace/j.xml"_qs }));
}

QTEST_GUILESS_MAIN(HostPathsTest)
#include "host_paths_test.moc"
