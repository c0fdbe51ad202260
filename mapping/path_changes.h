#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

// What mapping changes in a file, told path by path: what a dry run shows.
// It parses the old and the new text, which a run that writes has no need
// for, so only a dry run asks.

// One path as it is and as mapping makes it.
struct PathChange
{
    QString before;
    QString after;

    friend bool operator==(const PathChange &a, const PathChange &b)
    {
        return a.before == b.before && a.after == b.after;
    }
};

// The paths that differ between two JSON texts of the same structure.
struct PathChanges
{
    qsizetype count = 0; // distinct changes: the same change twice counts once
    QList<PathChange> first; // the first few of them, in the order they are found
};

// The path changes between `before` and `after`, the text of a file before and
// after mapping: both are parsed, walked in step (object members by key,
// arrays by position) and, for each string that differs, paired with
// pathChangesInString(). Only the layout differs (a cache reply's indentation,
// line ends): no changes. A text that is not JSON is taken whole as one
// string, carriage returns dropped. Where the structures part (another type, another number of
// elements or keys), what differs there counts as one change of its JSON text. Keeps the first
// `kept` distinct changes.
PathChanges pathChangesBetween(const QByteArray &before, const QByteArray &after, qsizetype kept);

// The changes between two strings: both are split into path-like tokens at
// whitespace, `"`, `;` (a CMake list), `,` and `=`, and a path flag (-I, -L, -F,
// -B, -isystem, -iquote, -idirafter, -isysroot) is split from a path that
// follows it, as the rules find the start of a path. With as many tokens on
// both sides, each pair that differs is a change (where only separators
// differ, the two strings are one); otherwise (an inserted path holds a
// separator) the part from the first to the last token that differs is one
// change. Equal strings have none. In order, repeats kept.
QList<PathChange> pathChangesInString(QStringView before, QStringView after);
