/*
 * Finds, reads and checks the JSON configuration of a run. loadRunConfig asks findRunConfig for
 * the file's path, reads the file and passes its bytes to parseRunConfig, which fills a RunConfig
 * key by key with the help of stringList and mappings. Failure travels the same way throughout:
 * the function that meets a problem writes one message to `error` and returns false, or an empty
 * path, and its callers return at once. The first problem found is therefore the one reported.
 */
#include "run_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Gives messages their common form, such as /c/korvane.json: "runner": must be an array of
// strings.
QString keyError(const QString &file, const QString &key, const QString &what)
{
    return file + u": \"" + key + u"\": " + what;
}

// Appends to `list` without clearing it, so callers pass an empty one. After a failure it still
// holds the items before the bad one. A missing key would be reported as "must be an array", which
// is why callers test for the key first.
bool stringList(const QJsonObject &object, const QString &key, const QString &file,
    QStringList &list, QString &error)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray()) {
        error = keyError(file, key, QStringLiteral("must be an array of strings"));
        return false;
    }
    const QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (!array.at(i).isString()) {
            // QJsonDocument writes only arrays and objects, so the item is wrapped in an array and
            // the brackets are cut off again: the number 1 becomes "[1]", then "1]", then "1". The
            // index in the message counts from 0.
            error = keyError(file, key,
                u"item " + QString::number(i) + u" must be a string, not "
                    + QString::fromUtf8(
                        QJsonDocument(QJsonArray { array.at(i) }).toJson(QJsonDocument::Compact))
                          .mid(1)
                          .chopped(1));
            return false;
        }
        list.append(array.at(i).toString());
    }
    return true;
}

// The "map" items as mappings, checked as --map checks them.
bool mappings(
    const QStringList &items, const QString &file, QList<PathMapping> &result, QString &error)
{
    const QString key = QStringLiteral("map");
    for (const QString &item : items) {
        PathMapping mapping;
        // `result` holds the mappings accepted so far, which lets a repeated FROM be refused: with
        // "/a=/b" and "/a=/c" the second item fails.
        QString wrong = userMappingError(item, result, mapping);
        // The TO is looked at only when nothing else is wrong, so an earlier message is not
        // overwritten.
        if (wrong.isEmpty() && (mapping.to.isEmpty() || !isAbsoluteHostPath(mapping.to)))
            wrong = u"needs an absolute host path as TO, not '" + mapping.to + u'\'';
        if (!wrong.isEmpty()) {
            error = keyError(file, key, wrong);
            return false;
        }
        result.append(mapping);
    }
    return true;
}

} // namespace

const QStringList &standInPrograms()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QStringList names { QStringLiteral("cmake"), QStringLiteral("ctest"),
        QStringLiteral("cpack") };
    return names;
}

bool parseRunConfig(const QByteArray &text, const QString &file, RunConfig &config, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = file + u": not JSON: " + parseError.errorString() + u" at offset "
            + QString::number(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        error = file + u": must hold a JSON object";
        return false;
    }
    const QJsonObject object = document.object();
    const QStringList known { QStringLiteral("runner"), QStringLiteral("sysroot"),
        QStringLiteral("workspace"), QStringLiteral("map"), QStringLiteral("programs"),
        QStringLiteral("environment") };
    // Unknown keys are refused before any value is read. A misspelt "runer" is thus named as such,
    // instead of being reported as a missing "runner".
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!known.contains(it.key())) {
            error = keyError(
                file, it.key(), u"unknown key (known: " + known.join(QStringLiteral(", ")) + u')');
            return false;
        }
    }

    // Drops whatever the caller's object held, since the lists below are appended to. Errors found
    // before this point leave `config` as it was; later ones leave it partly filled, so it is of
    // use only after true.
    config = RunConfig();
    config.file = file;
    // Running on the host has to be asked for with an explicit []; leaving the key out is an
    // error.
    if (!object.contains(u"runner")) {
        error = keyError(file, QStringLiteral("runner"),
            QStringLiteral("missing: the command line that runs a program in the environment "
                           "([] for the host)"));
        return false;
    }
    if (!stringList(object, QStringLiteral("runner"), file, config.runner, error))
        return false;
    // The first item is the program to start. An empty list passes, and so do empty strings
    // further on, which are valid arguments.
    if (!config.runner.isEmpty() && config.runner.first().isEmpty()) {
        error = keyError(file, QStringLiteral("runner"), QStringLiteral("item 0 names no program"));
        return false;
    }

    if (!object.contains(u"workspace")) {
        error = keyError(file, QStringLiteral("workspace"),
            QStringLiteral("missing: the host path of what the environment sees as /workspace"));
        return false;
    }
    // Both keys follow the same rules except that sysroot may be missing. The workspace is known
    // to be present here, so the skip for an undefined value concerns sysroot alone. A JSON null
    // is not undefined and is refused as no string.
    for (const char16_t *key : { u"sysroot", u"workspace" }) {
        const QString name = QString::fromUtf16(key);
        const QJsonValue value = object.value(name);
        if (value.isUndefined())
            continue;
        if (!value.isString()) {
            error = keyError(file, name, QStringLiteral("must be a string"));
            return false;
        }
        // As `korvane SYSROOT WORKSPACE` takes them.
        const QString path = value.toString();
        if (!isAbsoluteHostPath(path)) {
            error = keyError(file, name, u"must be an absolute host path, not '" + path + u'\'');
            return false;
        }
        (name == u"sysroot" ? config.sysroot : config.workspace)
            = hostPathWithoutTrailingSeparators(path);
    }

    // The items are collected as text first and become mappings only when the whole array proved
    // to be strings. The && and || stop at the first failure, so its message is kept.
    QStringList items;
    if (object.contains(u"map")
        && (!stringList(object, QStringLiteral("map"), file, items, error)
            || !mappings(items, file, config.map, error)))
        return false;

    // Each program starts out under its own name and the entries of "programs" replace single
    // ones: with only "cmake" given, ctest and cpack keep their defaults.
    for (const QString &program : standInPrograms())
        config.programs.insert(program, program);
    if (object.contains(u"programs")) {
        const QJsonValue value = object.value(u"programs");
        if (!value.isObject()) {
            error = keyError(file, QStringLiteral("programs"),
                QStringLiteral("must be an object of program names (\"cmake\": \"...\")"));
            return false;
        }
        const QJsonObject programs = value.toObject();
        for (auto it = programs.constBegin(); it != programs.constEnd(); ++it) {
            const QString key = u"programs." + it.key();
            if (!standInPrograms().contains(it.key())) {
                error = keyError(file, key,
                    u"unknown program (known: " + standInPrograms().join(QStringLiteral(", "))
                        + u')');
                return false;
            }
            // An empty name is refused here, as it would replace the default with nothing to run.
            if (!it.value().isString() || it.value().toString().isEmpty()) {
                error = keyError(file, key, QStringLiteral("must be a program name or path"));
                return false;
            }
            config.programs.insert(it.key(), it.value().toString());
        }
    }

    if (object.contains(u"environment")) {
        if (!stringList(object, QStringLiteral("environment"), file, config.environment, error))
            return false;
        // These are names only, not assignments: "CC" passes, "A=1" does not.
        for (const QString &name : std::as_const(config.environment)) {
            if (name.isEmpty() || name.contains(u'=')) {
                error = keyError(file, QStringLiteral("environment"),
                    u"needs variable names, not '" + name + u'\'');
                return false;
            }
        }
    }
    return true;
}

QString findRunConfig(const QString &variable, const QStringList &startDirectories, QString &error)
{
    // Returned without a look at the disk. A wrong path comes to light when loadRunConfig opens
    // the file, and there is no fallback to the search.
    if (!variable.isEmpty())
        return variable;
    for (const QString &start : startDirectories) {
        // The directories need not exist yet: a build directory often does not.
        QString directory = QDir::cleanPath(QDir::current().absoluteFilePath(start));
        // Climbs from one start directory to the root before the next start is tried, so a file
        // high above the first start wins over one right in the second. A directory named
        // korvane.json does not count. The path was made absolute and cleaned before, so cutting
        // off its last part gives the parent even when the start was written with "..".
        for (;;) {
            const QString candidate = QDir(directory).filePath(QStringLiteral("korvane.json"));
            if (QFileInfo(candidate).isFile())
                return candidate;
            const QString parent = QFileInfo(directory).path();
            // The root is its own parent, which ends the climb.
            if (parent == directory)
                break;
            directory = parent;
        }
    }
    error = u"no korvane.json in " + startDirectories.join(QStringLiteral(" or "))
        + u" or above; set KORVANE_CONFIG to its path";
    return QString();
}

bool loadRunConfig(
    const QString &variable, const QStringList &startDirectories, RunConfig &config, QString &error)
{
    const QString file = findRunConfig(variable, startDirectories, error);
    // `error` is already set by findRunConfig.
    if (file.isEmpty())
        return false;
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        error = file + u": cannot be read: " + input.errorString();
        return false;
    }
    return parseRunConfig(input.readAll(), file, config, error);
}
