#pragma once

#include "mapping_paths.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>

// Command lines in shell form, as reply files hold them: the "command" of a
// compile_commands.json entry and the "fragment" of each of a target's compile,
// link and archive command fragments. CMake writes their arguments for a POSIX
// shell, and a reader splits them the same way; every other string of a reply
// is literal.

// Whether a member of this name holds a command line in shell form:
// "command" and "fragment".
bool isCommandLineName(QStringView name);

// isCommandLineName() of `name`, the content of a JSON string with its escapes
// still written, decoded only where it holds one.
bool namesCommandLine(QByteArrayView name);

// Whether `text`, as part of an argument, makes shellArgument() quote or
// escape that argument: white space (a space, a tab, a newline, a carriage
// return, a vertical tab or a form feed) or one of ' ` ; # & $ ( ) ~ < > | * ^
// \ ".
bool needsShellQuoting(QStringView text);

// Whether the mapping of `paths` must map command lines one argument at a time
// (mapQuotingArguments()): where a path that it inserts needs quoting (its
// sysroot, its workspace or a TO of a user mapping), which could split an
// argument, or a FROM does, which a command line spells quoted and which could
// match across two arguments.
bool mapsCommandLinesByArgument(const MappingPaths &paths);

// `argument` as CMake writes it for a POSIX shell, and kept one argument where
// CMake would let it split: in double quotes if it is empty, holds white space
// (a space or a tab, as CMake quotes, and a newline, carriage return, vertical
// tab or form feed, which CMake leaves bare: a shell ends its command at a
// newline, and other readers split at the others) or one of
// ' ` ; # & $ ( ) ~ < > | * ^ \, or is one of ? & ^ | # alone; each \ " ` $
// escaped with a backslash.
QString shellArgument(QStringView argument);

// One argument of a command line: where it stands in the line and what it
// says once unquoted.
struct ShellWord
{
    qsizetype start = 0;
    qsizetype end = 0;
    QString argument;
};

// The arguments of `commandLine` as a POSIX shell splits and unquotes them, and
// any reader that splits at more white space: separated by unquoted spaces and
// tabs (the separators CMake writes), newlines (where a shell ends the
// command), carriage returns, vertical tabs and form feeds; a backslash outside
// quotes takes the next character literally, single quotes everything up to the
// next one, double quotes everything up to the next unescaped one with \ " ` $
// and a newline escaped by a backslash. A quote that is never closed runs to
// the end.
QList<ShellWord> shellWords(QStringView commandLine);

// Where the contents of the shell-form command lines stand in the JSON text
// `json`, as byte offsets without the quotes: each string that is the value of
// a member called "command" or "fragment" (the name compared as a JSON reader
// decodes it).
// Whether the content of a JSON string, `name`, as the text spells it, names a
// command line (isCommandLineName() on what a JSON reader decodes).
bool namesCommandLine(QByteArrayView name);

struct TextSpan
{
    qsizetype start = 0;
    qsizetype end = 0;
};
QList<TextSpan> commandLineStrings(QByteArrayView json);

// Maps the JSON text `text` (valid UTF-8) with `map`, a reply rule set over a
// piece of JSON text that fails with false, so that no inserted path splits or
// changes an argument of a command line: each string of commandLineStrings()
// is mapped one argument at a time, on the argument's unquoted value, and an
// argument whose value changes is written again with shellArgument(); an
// argument that does not change keeps its bytes. The rest of the text, between
// those strings, is mapped piece by piece. The rules give the same result on
// such pieces as on the whole text: none looks across a string's quote.
bool mapQuotingArguments(QByteArray &text, const std::function<bool(QByteArray &)> &map);
