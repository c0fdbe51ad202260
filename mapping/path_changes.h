#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <memory>

// What mapping changes in a file, told path by path: what a dry run shows.
// It reads the old and the new text, which a run that writes has no need
// for, so only a dry run asks: parsed whole, or as a stream for a file too
// large to hold.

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

// pathChangesBetween() for texts too large to hold: the old text and the new
// one are given a piece at a time, each split anywhere and in any
// interleaving (the new one lags the old by up to a window), and their JSON
// strings are paired in the order they stand: the i-th string (a key or a
// value, decoded) of one with the i-th of the other, a value of a member whose
// key names a command line compared argument by argument. Holds only the
// strings that wait for their pair, each one whole, and, to count each change
// once, every distinct change found.
//
// For two texts of the same structure and member order, no key twice in an
// object (mapping changes only what strings say; the layout, carriage returns
// and how a string is spelt, such as \/ for /, may differ), finish() gives the
// count of pathChangesBetween(), and its `first` too where that meets the
// strings in text order: each object's keys stand in ascending order (as
// QJsonObject sorts them) and mapping changes none of them. Otherwise `first`
// holds the same changes in text order.
//
// Only strings are compared: numbers, literals, brackets and anything outside
// a string are not (mapping never changes them). Where one text has strings
// left over at the end that the other lacks (the structures part, or a text
// is not JSON), they are one change, the leftover strings of each side shown
// as JSON strings, cut after 200 characters; a string that is not closed at
// the end is paired as it stands. The strings of a text that is not JSON are
// paired all the same, bytes outside them ignored.
class PathChangeStream
{
public:
    explicit PathChangeStream(qsizetype kept);
    ~PathChangeStream();
    PathChangeStream(const PathChangeStream &) = delete;
    PathChangeStream &operator=(const PathChangeStream &) = delete;

    void addBefore(QByteArrayView piece);
    void addAfter(QByteArrayView piece);
    // The changes; call once, after the last piece of both texts.
    PathChanges finish();

private:
    class Private;
    std::unique_ptr<Private> d;
};
