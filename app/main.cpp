#include "reply_pass.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <iostream>

namespace {

// Every message is one line on standard output, flushed at once.
void say(const char *message)
{
    std::cout << message << std::endl;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("CMake file API path mapper"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("sysrootPath"),
        QCoreApplication::translate("main", "sysroot path"), QStringLiteral("<sysrootPath>"));
    parser.addPositionalArgument(QStringLiteral("workspacePath"),
        QCoreApplication::translate("main", "workspace path"), QStringLiteral("<workspacePath>"));
    parser.process(application);

    const QStringList arguments = parser.positionalArguments();
    switch (arguments.size()) {
    case 0:
        say("Sysroot and workspace paths must be provided!");
        return 1;
    case 1:
        say("workspace path must be provided!");
        return 1;
    case 2:
        break;
    default:
        say("Only sysroot and workspace paths must be provided!");
        return 1;
    }

    const MappingPaths paths { arguments.first(), arguments.last() };
    if (!replyExists()) {
        say("Reply is not exist.");
        return 0;
    }
    if (!mapReply(paths)) {
        say("Mapping error!");
        return 1;
    }
    return 0;
}
