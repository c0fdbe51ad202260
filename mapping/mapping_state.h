#pragma once

#include "json_check.h"
#include "mapping_paths.h"
#include "sha3.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringView>

#include <memory>
#include <optional>

class PieceThread;
template<typename Result> class StreamWork;

// Whether a file of the reply is still to be mapped, told from what the record
// says of it, its name, its kind, its bytes and the run's host paths, and
// nothing else.

// What the file is to the reply's readers.
enum class ReplyFileKind
{
    Object, // a reply file that an entry point names, or one named by hand
    EntryPoint, // an index or the error index: JSON that names the others
    CompileCommands, // compile_commands.json: JSON
};

enum class MappingState
{
    Vouched, // the record says it holds what it was given
    MappedByContent, // its content no longer has the hash its name was given,
                     // or has been mapped with these host paths
    ToMap, // CMake's own content, or one the record does not vouch for
    Damaged, // neither CMake's nor mapped: empty, cut short, not JSON
};

// The 20 hexadecimal digits that end the name of a reply file that CMake
// names after its content ("codemodel-v2-<digits>.json"), or nothing.
QByteArray contentHashInName(QStringView name);

// Whether the text `bytes` of a reply file (not a cache reply) has been mapped
// with `paths`, told from the text alone.
enum class ContentJudgement
{
    // Every path in it that the rules would map follows the host path they
    // insert there, or lies in a host path, and one at least shows a
    // non-empty host path so.
    Mapped,
    // A path the rules would map does not, or none shows a host path (also a
    // text with nothing to map, and one mapped with only empty host paths or
    // only the workspace, which leaves no such path).
    NotMapped,
    // Cannot be told: the sysroot holds what a later sysroot rule looks for
    // ("/usr/lib", "/usr/share", a start "/lib" or "/share"), or the text
    // holds the private-use characters U+E000 to U+E1FF, which the judgement
    // works with.
    Unknown,
};
ContentJudgement judgeByContent(const MappingPaths &paths, QByteArrayView bytes);

// `kindName` is the name of the file itself (for a link, of the file it leads
// to). A hash-named file is CMake's exactly while its bytes have that hash, as
// they lie on disk; otherwise it was mapped, if it is JSON. Other files are
// judged by their content (judgeByContent(); cache replies, and texts it cannot
// judge, are to map); an entry point or compile_commands.json that is not JSON
// is damaged. Costs a hash only where the record does not vouch, and a parse
// or a judgement only where the bytes are not CMake's or have no hash to tell.
MappingState mappingStateOf(bool recordVouches, QStringView kindName, ReplyFileKind kind,
    QByteArrayView bytes, const MappingPaths &paths);

// True when mappingStateOf() needs the SHA3-256 of the bytes: the record does
// not vouch and the name carries a hash.
bool needsContentDigest(bool recordVouches, QStringView kindName);

// mappingStateOf() with the SHA3-256 of `bytes` (`digest`) computed by the
// caller, where needsContentDigest().
MappingState mappingStateOf(bool recordVouches, QStringView kindName, ReplyFileKind kind,
    QByteArrayView bytes, const MappingPaths &paths, const QByteArray &digest);

// mappingStateOf() of a file too large to hold, told from its bytes given a
// piece at a time as they are read, on a thread of its own: the SHA3-256 of
// a hash-named file; for other files whether JSON is whole (where their kind
// asks it) and whether the text shows a host path. finish() gives the state,
// or nothing where only the whole text can tell: a hash-named file without
// CMake's bytes (mapped, or damaged) and a text judged by its content that
// shows a host path.
class StreamedState
{
public:
    // For a file that the record does not vouch for.
    StreamedState(QStringView kindName, ReplyFileKind kind, const MappingPaths &paths);
    ~StreamedState();
    StreamedState(const StreamedState &) = delete;
    StreamedState &operator=(const StreamedState &) = delete;

    void add(const QByteArray &piece);
    // Once, after the last piece.
    std::optional<MappingState> finish();

private:
    // What a text shows of the content's judgement.
    struct Shown
    {
        bool marks = false;
        bool hostPath = false;
    };

    // What the pieces tell, on a thread of its own.
    void look(const QByteArray &piece);
    void take(const Shown &shown);

    std::optional<MappingState> m_known; // told without the content
    QByteArray m_hash; // in the name
    std::optional<Sha3Stream> m_digest;
    std::optional<JsonChecker> m_json;
    QList<QByteArray> m_hostPaths; // as they are spelled
    qsizetype m_longest = 0;
    QByteArray m_tail; // the end of the last piece
    bool m_marks = false;
    bool m_hostPath = false;
    // The search of each piece, on threads of their own: the JSON check and
    // the hash take the pieces in order, the search does not.
    std::unique_ptr<StreamWork<Shown>> m_search;
    std::unique_ptr<PieceThread> m_thread; // last: it ends before the rest goes
};

// True when `bytes` are one JSON document.
bool isJsonDocument(QByteArrayView bytes);
