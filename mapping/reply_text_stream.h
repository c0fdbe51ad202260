#pragma once

#include "mapping_paths.h"
#include "ordered_work.h"
#include "reply_file.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

#include <deque>
#include <vector>

// Where the normalised text of a reply file that is not a cache reply (what
// mapReplyUtf8() takes) can be cut, so that the parts mapped on their own and
// joined are the whole text mapped. A safe cut is right after a comma or a
// newline (where every escape and token of the rules has ended, and which
// starts a path as the start of a text does) that
// - stands outside every JSON string as commandLineStrings() reads them (a
//   string that is never closed runs to the end), where the last token is no
//   command line's name or its colon (whose value a newline does not end), so
//   that each part finds the command lines that the whole text holds;
// - stands in no NAME of a cross prefix "/opt/cross/NAME/sys-root", where the
//   NAME may hold commas and newlines but no double quote: the last slash
//   before it (outside strings) does not end "/opt/cross/", each of its inner
//   slashes maybe written "\/";
// - is not one that a user mapping's FROM holds (a FROM may hold a comma).
// Every safe cut is a property of the text in front of it alone.
class ReplyTextCutter
{
public:
    explicit ReplyTextCutter(const MappingPaths &paths);

    // Reads on through `text`, the text since the last take() (or the start):
    // what was given before, and maybe more. The last safe cut in it, as an
    // offset in (0, text.size()], or 0 when it has none.
    qsizetype lastSafeCut(QByteArrayView text);

    // The text in front of `cut`, a safe cut that lastSafeCut() gave or one
    // before it, is gone: offsets count from `cut` from now on.
    void take(qsizetype cut);

    // Whether a line end may be a safe cut: a FROM holds none.
    bool cutsAtLineEnds() const { return m_cutAtNewline; }

private:
    enum class Before
    {
        Other,
        CommandLineName,
        NameAndColon,
    };

    bool m_cutAtComma = true;
    bool m_cutAtNewline = true;
    qsizetype m_scanned = 0;
    qsizetype m_lastCut = 0;
    bool m_inString = false;
    qsizetype m_stringStart = 0; // of the open string's content
    Before m_before = Before::Other;
    bool m_afterCrossPrefix = false; // the last slash ends "/opt/cross/", no quote since
};

// Safe cuts of the whole normalised text `text`, ascending, each the last one
// before `spacing` bytes from the one before it (or later, where there is
// none): the parts between them can be mapped apart, on several threads.
std::vector<qsizetype> replyTextCuts(
    const MappingPaths &paths, QByteArrayView text, qsizetype spacing);

// The whole-file rewrite of a reply file (not a cache reply), done as the file
// is read: what it gives, joined, is byte for byte
// withNativeLineEnds(mapReplyUtf8(paths, normalizedReplyBytes(raw))) for the
// whole raw text, whatever the split. Once it holds `window` bytes of text,
// each add() maps and gives everything up to a safe cut, so it holds about the
// window, a piece given to add() and the text since a safe cut (in a reply,
// the rest of a line); text with no safe cut, such as one huge line, is held
// until a cut comes or the end.
//
// With several `threads`, the parts between safe cuts are mapped on them, at
// most threads + 2 parts out at once, and given in order: the same bytes.
//
// Reading every byte for the cuts would keep the threads waiting, so a cut is
// guessed at the end of a line that ends in a comma or a bracket (as most
// lines of CMake's JSON do), and the thread that maps the part in front of it
// checks it with a ReplyTextCutter of its own, from the cut before. The
// first guess that proves wrong (a text that is not JSON as CMake writes it)
// sends the stream back to that cut, to read every byte from there on.
class ReplyTextStream
{
public:
    explicit ReplyTextStream(
        const MappingPaths &paths, qsizetype window = 1 << 20, int threads = 1);
    ~ReplyTextStream();
    ReplyTextStream(const ReplyTextStream &) = delete;
    ReplyTextStream &operator=(const ReplyTextStream &) = delete;

    // Appends to `out` the mapped parts that are ready, in order, not joined:
    // joining them would copy the text once more on this thread.
    void add(QByteArrayView raw, QByteArrayList &out);
    void finish(QByteArrayList &out); // the rest; once

    // The bytes it holds back: normalised text not yet cut, and raw bytes
    // that the normaliser holds back (not the parts out on the threads).
    qsizetype held() const { return m_text.size() + m_normalizer.held(); }

private:
    struct MappedPart
    {
        QByteArray mapped;
        bool endsAtSafeCut = true; // else `mapped` is empty and the guess was wrong
    };

    qsizetype guessedCut();
    QByteArray cutText(qsizetype cut);
    void mapPart(QByteArray text, bool guessed, QByteArrayList &out);
    void take(MappedPart &&part, QByteArrayList &out);
    void stopGuessing(QByteArrayList &out);

    const MappingPaths m_paths;
    qsizetype m_window;
    ReplyNormalizer m_normalizer;
    ReplyTextCutter m_cutter; // reads every byte once the guessing has stopped
    bool m_guessing;
    bool m_wrongGuess = false; // a part out ends at no safe cut: stop guessing
    std::deque<QByteArray> m_unchecked; // the text of each part out while guessing
    qsizetype m_guessedUpTo = 0; // no line end in front of it ends as a guess needs
    QByteArray m_text; // normalised, since the last cut taken
    StreamWork<MappedPart> m_work; // last: its threads end before the rest goes
};
