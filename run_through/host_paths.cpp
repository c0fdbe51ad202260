#include "host_paths.h"

#include "run_config.h"

namespace {

// A host path taken apart: where it is rooted and its components.
struct ParsedPath
{
    QString root; // "/" for POSIX, "c:" for a drive, "//wsl/distro" for a WSL share, ...
    bool windows = false; // compare without regard to case
    QStringList parts;
};

bool isDriveLetter(QChar c)
{
    return c.unicode() < 0x80 && c.isLetter();
}

bool isSeparator(QChar c, bool windows)
{
    return c == u'/' || (windows && c == u'\\');
}

// The components of `rest`, "." dropped and ".." taking one away.
QStringList components(QStringView rest, bool windows)
{
    QStringList parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !isSeparator(rest.at(i), windows))
            continue;
        const QStringView part = rest.mid(start, i - start);
        start = i + 1;
        if (part.isEmpty() || part == u".")
            continue;
        if (part == u"..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part.toString());
    }
    return parts;
}

std::optional<ParsedPath> parse(const QString &path, HostSpelling spelling)
{
    ParsedPath parsed;
    if (path.size() >= 3 && isDriveLetter(path.at(0)) && path.at(1) == u':'
        && isSeparator(path.at(2), true)) {
        parsed.root = path.left(2).toLower();
        parsed.windows = true;
        parsed.parts = components(QStringView(path).mid(3), true);
        return parsed;
    }
    if (path.size() > 2 && isSeparator(path.at(0), true) && isSeparator(path.at(1), true)) {
        // A share: \\server\share\x. WSL's two names of a distribution's
        // share are one place.
        parsed.windows = true;
        const QStringList parts = components(QStringView(path).mid(2), true);
        if (parts.size() < 2)
            return std::nullopt;
        QString server = parts.at(0).toLower();
        if (server == u"wsl$" || server == u"wsl.localhost")
            server = QStringLiteral("wsl");
        parsed.root = u"//" + server + u'/' + parts.at(1).toLower();
        parsed.parts = parts.mid(2);
        return parsed;
    }
    if (!path.startsWith(u'/'))
        return std::nullopt;
    parsed.parts = components(path, false);
    if (spelling.wsl && parsed.parts.size() >= 2 && parsed.parts.at(0) == u"mnt"
        && parsed.parts.at(1).size() == 1 && isDriveLetter(parsed.parts.at(1).at(0))) {
        parsed.root = parsed.parts.at(1).toLower() + u':';
        parsed.windows = true;
        parsed.parts = parsed.parts.mid(2);
        return parsed;
    }
    parsed.root = QStringLiteral("/");
    return parsed;
}

// How many components of `path` `directory` covers, or -1 when it is not under it.
qsizetype depthUnder(const ParsedPath &path, const ParsedPath &directory)
{
    if (path.root != directory.root || path.parts.size() < directory.parts.size())
        return -1;
    const Qt::CaseSensitivity cs = directory.windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (qsizetype i = 0; i < directory.parts.size(); ++i) {
        if (path.parts.at(i).compare(directory.parts.at(i), cs) != 0)
            return -1;
    }
    return directory.parts.size();
}

QString joined(const QString &base, const QStringList &rest)
{
    QString path = base;
    for (const QString &part : rest) {
        if (!path.endsWith(u'/'))
            path += u'/';
        path += part;
    }
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// Whether `text` already names a place as the environment sees it: under
// /workspace or a map item's FROM. It stays as it is, and is no host path
// that went unmapped.
bool isEnvironmentPath(const QString &text, const QList<HostDirectory> &directories)
{
    const std::optional<ParsedPath> parsed = parse(text, {});
    if (!parsed || parsed->root != u"/")
        return false;
    for (const HostDirectory &directory : directories) {
        const std::optional<ParsedPath> environment = parse(directory.environment, {});
        if (environment && !environment->parts.isEmpty() && depthUnder(*parsed, *environment) >= 0)
            return true;
    }
    return false;
}

// The translation of one text that may be a path: itself when it is none.
QString translated(const QString &text, const QList<HostDirectory> &directories,
    HostSpelling spelling, QStringList &unmapped)
{
    if (!isHostPath(text))
        return text;
    if (const std::optional<QString> mapped = environmentPath(text, directories, spelling))
        return *mapped;
    if (isEnvironmentPath(text, directories))
        return text;
    if (!unmapped.contains(text))
        unmapped.append(text);
    return text;
}

// Each ";"-separated item of `value` translated.
QString translatedItems(const QString &value, const QList<HostDirectory> &directories,
    HostSpelling spelling, QStringList &unmapped)
{
    QStringList items = value.split(u';');
    for (QString &item : items)
        item = translated(item, directories, spelling, unmapped);
    return items.join(u';');
}

// A definition NAME[:TYPE]=VALUE with each item of its value translated.
QString translatedDefinition(const QString &definition, const QList<HostDirectory> &directories,
    HostSpelling spelling, QStringList &unmapped)
{
    const qsizetype equals = definition.indexOf(u'=');
    if (equals < 0)
        return definition;
    return definition.left(equals + 1)
        + translatedItems(definition.mid(equals + 1), directories, spelling, unmapped);
}

} // namespace

QList<HostDirectory> hostDirectories(const RunConfig &config)
{
    QList<HostDirectory> directories;
    directories.append({ config.workspace, QStringLiteral("/workspace") });
    for (const PathMapping &mapping : config.map)
        directories.append({ mapping.to, mapping.from });
    const std::optional<ParsedPath> sysroot = parse(config.sysroot, {});
    // A sysroot that is the host's own root maps nothing; a share's root
    // (\\wsl.localhost\Distro) is a distribution's root.
    if (sysroot && !(sysroot->root == u"/" && sysroot->parts.isEmpty()))
        directories.append({ config.sysroot, QString() });
    return directories;
}

bool isHostPath(const QString &text)
{
    return parse(text, {}).has_value();
}

std::optional<QString> environmentPath(
    const QString &path, const QList<HostDirectory> &directories, HostSpelling spelling)
{
    const std::optional<ParsedPath> parsed = parse(path, spelling);
    if (!parsed)
        return std::nullopt;
    qsizetype bestDepth = -1;
    const HostDirectory *best = nullptr;
    for (const HostDirectory &directory : directories) {
        const std::optional<ParsedPath> host = parse(directory.host, spelling);
        if (!host)
            continue;
        const qsizetype depth = depthUnder(*parsed, *host);
        if (depth > bestDepth) {
            bestDepth = depth;
            best = &directory;
        }
    }
    if (!best)
        return std::nullopt;
    return joined(best->environment, parsed->parts.mid(bestDepth));
}

TranslatedArguments toEnvironment(const QString &program, const QStringList &arguments,
    const QList<HostDirectory> &directories, HostSpelling spelling)
{
    // Options whose value may follow attached (-SPATH): CMake's -S, -B, -C
    // and -P. CTest's and CPack's -C names a configuration, no path, so it
    // stays as it is either way.
    const bool cmake = program == u"cmake";
    TranslatedArguments result;
    QStringList &unmapped = result.unmapped;
    bool definitionNext = false;
    for (const QString &argument : arguments) {
        QString out = argument;
        if (definitionNext) {
            out = translatedDefinition(argument, directories, spelling, unmapped);
            definitionNext = false;
        } else if (argument == u"-D") {
            definitionNext = true;
        } else if (argument.startsWith(u"-D")) {
            out = u"-D" + translatedDefinition(argument.mid(2), directories, spelling, unmapped);
        } else if (argument.startsWith(u"--") && argument.contains(u'=')) {
            const qsizetype equals = argument.indexOf(u'=');
            out = argument.left(equals + 1)
                + translatedItems(argument.mid(equals + 1), directories, spelling, unmapped);
        } else if (cmake && argument.size() > 2
            && (argument.startsWith(u"-S") || argument.startsWith(u"-B")
                || argument.startsWith(u"-C") || argument.startsWith(u"-P"))) {
            out = argument.left(2) + translated(argument.mid(2), directories, spelling, unmapped);
        } else {
            out = translated(argument, directories, spelling, unmapped);
        }
        result.arguments.append(out);
    }
    return result;
}
