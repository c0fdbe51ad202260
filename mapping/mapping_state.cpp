#include "mapping_state.h"

#include "command_line.h"
#include "json_text.h"
#include "ordered_work.h"
#include "reply_file.h"
#include "rewrite_rules.h"
#include "sha3.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// While a text is judged, private-use characters stand for the host paths
// that mapping it again would insert, so that where they land tells where
// the rules would map: one for the sysroot, one for the workspace and two for
// each user mapping's TO.
constexpr char16_t sysrootMark = 0xE000;
constexpr char16_t workspaceMark = 0xE001;
constexpr char16_t mappingMark = 0xE002;
constexpr char16_t firstMappingIndex = 0xE100;
constexpr qsizetype mostMappings = 0x100;
constexpr qsizetype markBytes = 3; // each of them in UTF-8

// Whether `bytes` hold one of U+E000 to U+E1FF (EE 80 80 to EE 87 BF).
bool holdsMarks(QByteArrayView bytes)
{
    for (qsizetype pos = bytes.indexOf('\xEE'); pos >= 0 && pos + 1 < bytes.size();
         pos = bytes.indexOf('\xEE', pos + 1)) {
        const uchar next = uchar(bytes.at(pos + 1));
        if (next >= 0x80 && next <= 0x87)
            return true;
    }
    return false;
}

// Whether `text` escapes a slash (`\/`), which mapping writes as a plain one.
bool holdsEscapedSlash(QByteArrayView text)
{
    for (qsizetype pos = text.indexOf('\\'); pos >= 0 && pos + 1 < text.size();
         pos = text.indexOf('\\', pos + 2)) {
        if (text.at(pos + 1) == '/')
            return true;
    }
    return false;
}

// How many bytes of the JSON text `text` from `pos` spell `units` UTF-16 code
// units, read as the user mappings read it (an escape \uXXXX or \ and one
// character, a lone backslash or a character); -1 where they end inside one.
qsizetype spelledBytes(QByteArrayView text, qsizetype pos, qsizetype units)
{
    const qsizetype start = pos;
    while (units > 0 && pos < text.size()) {
        const uchar c = uchar(text.at(pos));
        if (c == '\\' && pos + 1 < text.size()) {
            const char escaped = text.at(pos + 1);
            const bool unicode = escaped == 'u' && pos + 6 <= text.size()
                && std::all_of(text.begin() + pos + 2, text.begin() + pos + 6,
                    [](char digit) { return std::isxdigit(uchar(digit)) != 0; });
            pos += unicode ? 6 : QByteArrayView("\"\\/bfnrt").contains(escaped) ? 2 : 1;
            --units;
        } else {
            const qsizetype length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            pos += length;
            units -= length == 4 ? 2 : 1;
        }
    }
    return units == 0 && pos <= text.size() ? pos - start : -1;
}

// A path in a text that the rules would map: [start, end), and for a sysroot
// rule where its system directory starts (after a /opt/cross/NAME/sys-root
// prefix, if any).
struct RuleMatch
{
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype directory = -1;
};

// Where the rules map `text` (valid UTF-8, no escaped slash), found by mapping
// it with the host paths `marks` and reading the marks back; false where the
// output does not read back (which the rules never give).
bool ruleMatches(const QByteArray &text, const MappingPaths &marks, std::vector<RuleMatch> &matches)
{
    QByteArray marked = text;
    mapReplyUtf8(marks, marked);
    const QByteArrayView in(text);
    const QByteArrayView out(marked);
    const auto markAt = [&out](qsizetype pos) {
        return pos + markBytes <= out.size() && uchar(out.at(pos)) == 0xEE
            && uchar(out.at(pos + 1)) >= 0x80 && uchar(out.at(pos + 1)) <= 0x87;
    };
    // The code point of the mark at `pos`: three UTF-8 bytes, 1110xxxx 10xxxxxx 10xxxxxx.
    const auto markOf = [&out](qsizetype pos) {
        return char16_t(((uchar(out.at(pos)) & 0x0F) << 12) | ((uchar(out.at(pos + 1)) & 0x3F) << 6)
            | (uchar(out.at(pos + 2)) & 0x3F));
    };
    qsizetype i = 0;
    qsizetype j = 0;
    while (j < out.size()) {
        if (!markAt(j)) {
            if (i >= in.size() || in.at(i) != out.at(j))
                return false;
            ++i;
            ++j;
            continue;
        }
        const char16_t mark = markOf(j);
        j += markBytes;
        RuleMatch match { i, i, -1 };
        if (mark == sysrootMark) {
            // The directory follows the mark; a prefix in front of it is gone.
            if (!in.sliced(i).startsWith("/usr/")) {
                const qsizetype root = in.indexOf("/sys-root/usr/", i);
                if (!in.sliced(i).startsWith("/opt/cross/") || root < 0)
                    return false;
                i = root + qsizetype(sizeof("/sys-root") - 1);
            }
            match.directory = i;
            match.end = i + qsizetype(sizeof("/usr/") - 1);
            for (const char *directory : { "local/include", "include", "lib64", "lib", "share" }) {
                if (in.sliced(match.end).startsWith(directory)) {
                    match.end += qsizetype(qstrlen(directory));
                    break;
                }
            }
        } else if (mark == workspaceMark) {
            if (!in.sliced(i).startsWith("/workspace"))
                return false;
            i += qsizetype(sizeof("/workspace") - 1);
            match.end = i;
        } else if (mark == mappingMark && markAt(j)) {
            const qsizetype index = qsizetype(markOf(j)) - firstMappingIndex;
            j += markBytes;
            if (index < 0 || index >= marks.userMappings.size())
                return false;
            const qsizetype length = spelledBytes(in, i, marks.userMappings.at(index).from.size());
            if (length < 0)
                return false;
            i += length;
            match.end = i;
        } else {
            return false;
        }
        matches.push_back(match);
    }
    return i == in.size();
}

// A way a host path stands in a mapped text.
struct Spelling
{
    enum Kind
    {
        Sysroot,
        Workspace,
        To, // a user mapping's, which starts a path that the rules then leave
    };
    QByteArray text;
    Kind kind = Sysroot;
};

// How `path` stands in a reply file the rules mapped: as JSON string content,
// and inside a command line's double quotes also with \ " ` $ escaped.
void addSpellings(const QString &path, Spelling::Kind kind, std::vector<Spelling> &spellings)
{
    if (path.isEmpty())
        return;
    spellings.push_back({ jsonEscaped(path).toUtf8(), kind });
    const QString quoted = shellArgument(QString(u' ' + path));
    const QString inQuotes = quoted.mid(2, quoted.size() - 3);
    if (inQuotes != path)
        spellings.push_back({ jsonEscaped(inQuotes).toUtf8(), kind });
}

// Where the path that holds `pos` starts, as the user mappings find paths in
// JSON text: after the last separator in front of it, written plain or as an
// escape (\" \t \n \f \r; a backslash that a backslash escapes is none).
qsizetype pathStartBefore(QByteArrayView text, qsizetype pos)
{
    for (qsizetype i = pos; i > 0; --i) {
        const char c = text.at(i - 1);
        if (QByteArrayView("\";,= ").contains(c))
            return i;
        if (QByteArrayView("tnfr").contains(c)) {
            qsizetype backslashes = 0;
            while (i - 2 - backslashes >= 0 && text.at(i - 2 - backslashes) == '\\')
                ++backslashes;
            if (backslashes % 2 == 1)
                return i;
        }
    }
    return 0;
}

// Whether `match` is mapped already, and what shows it.
enum class Shown
{
    NotMapped,
    Unknown, // a prefix in front of a system directory, which an empty
             // sysroot cannot show mapped
    ByNothing, // a system directory with no prefix, where the sysroot is empty
    ByHostPath, // its system directory follows the sysroot (which holds its
                // prefix, if any), or it lies in a host path
};

Shown shownMapped(QByteArrayView text, const RuleMatch &match,
    const std::vector<Spelling> &spellings, bool emptySysroot)
{
    for (const Spelling &spelling : spellings) {
        const qsizetype size = spelling.text.size();
        if (spelling.kind == Spelling::Sysroot && match.directory >= 0
            && match.directory - size <= match.start
            && text.sliced(0, match.directory).endsWith(spelling.text))
            return Shown::ByHostPath;
        // The rules leave the rest of a path that a user mapping mapped.
        // (The TO may hold separators itself: it ends in that path.)
        if (spelling.kind == Spelling::To) {
            const qsizetype from
                = std::max<qsizetype>(0, pathStartBefore(text, match.start) - size);
            if (text.sliced(from, match.start - from).contains(spelling.text))
                return Shown::ByHostPath;
        }
        // One that covers it starts within `size` before its end. A prefix in
        // front of a system directory may stand before it: a sysroot that
        // starts with one completes a prefix that the "-specs=" guard left.
        const qsizetype start = match.directory >= 0 ? match.directory : match.start;
        const qsizetype from = std::max<qsizetype>(0, match.end - size);
        const qsizetype to = std::min(text.size(), start + size);
        if (from <= start && text.sliced(from, to - from).contains(spelling.text))
            return Shown::ByHostPath;
        // One that it starts inside: the text after an inserted path completed
        // a path that the rules map (CMake's text never starts one inside it).
        for (qsizetype i = std::max<qsizetype>(0, start - size + 1); i < start; ++i) {
            if (text.sliced(i).startsWith(spelling.text))
                return Shown::ByHostPath;
        }
    }
    if (emptySysroot && match.directory >= 0)
        return match.directory == match.start ? Shown::ByNothing : Shown::Unknown;
    return Shown::NotMapped;
}

bool sysrootIsJudged(const QString &sysroot)
{
    return !sysroot.startsWith(u"/lib") && !sysroot.startsWith(u"/share")
        && !sysroot.contains(u"/usr/lib") && !sysroot.contains(u"/usr/share");
}

// Whether judgeByContent() can tell anything with these host paths.
bool isJudgedByContent(const MappingPaths &paths)
{
    return sysrootIsJudged(paths.sysrootPath) && paths.userMappings.size() <= mostMappings;
}

// Every way the host paths stand in a text that the rules mapped.
std::vector<Spelling> spellingsOf(const MappingPaths &paths)
{
    std::vector<Spelling> spellings;
    addSpellings(
        QString(paths.sysrootPath).replace(QStringLiteral("/workspace"), paths.workspacePath),
        Spelling::Sysroot, spellings);
    addSpellings(paths.workspacePath, Spelling::Workspace, spellings);
    for (const PathMapping &mapping : paths.userMappings)
        addSpellings(mapping.to, Spelling::To, spellings);
    return spellings;
}

} // namespace

QByteArray contentHashInName(QStringView name)
{
    constexpr qsizetype digits = 20;
    const QLatin1StringView suffix(".json");
    if (!name.endsWith(suffix) || name.size() < digits + suffix.size() + 2)
        return {};
    const qsizetype start = name.size() - suffix.size() - digits;
    const QStringView hash = name.sliced(start, digits);
    const bool isHex = std::all_of(hash.begin(), hash.end(),
        [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
    return isHex && name.at(start - 1) == u'-' ? hash.toLatin1() : QByteArray();
}

bool isJsonDocument(QByteArrayView bytes)
{
    // Qt's judgement without Qt's document: a compile_commands.json may be
    // megabytes, which Qt's parser would decode into strings on one thread.
    JsonChecker checker;
    checker.add(bytes);
    return checker.finish();
}

ContentJudgement judgeByContent(const MappingPaths &paths, QByteArrayView bytes)
{
    // The rules that look again at what an earlier one inserted see the
    // sysroot as it is, not its mark; a sysroot that holds "/workspace" is
    // taken as the workspace rule makes it, and neither the workspace nor a
    // TO is looked at again by any rule.
    if (!isJudgedByContent(paths) || holdsMarks(bytes))
        return ContentJudgement::Unknown;
    const std::vector<Spelling> spellings = spellingsOf(paths);
    const bool holdsHostPath = std::any_of(spellings.cbegin(), spellings.cend(),
        [&bytes](const Spelling &spelling) { return bytes.contains(spelling.text); });
    if (!holdsHostPath)
        return ContentJudgement::NotMapped;
    // The rules write normalised text with the system's line ends.
    const QByteArray text = normalizedReplyBytes(QByteArray(bytes.data(), bytes.size()));
    if (withNativeLineEnds(text) != bytes || holdsEscapedSlash(text))
        return ContentJudgement::NotMapped;

    MappingPaths marks { QChar(sysrootMark), QChar(workspaceMark) };
    for (qsizetype i = 0; i < paths.userMappings.size(); ++i)
        marks.userMappings.append({ paths.userMappings.at(i).from,
            QString(QChar(mappingMark)) + QChar(char16_t(firstMappingIndex + i)) });
    std::vector<RuleMatch> matches;
    if (!ruleMatches(text, marks, matches))
        return ContentJudgement::Unknown;
    // A host path somewhere, or a text with nothing the rules would map, shows
    // nothing: only a path that a host path maps does.
    bool shown = false;
    for (const RuleMatch &match : matches) {
        const Shown how = shownMapped(text, match, spellings, paths.sysrootPath.isEmpty());
        if (how == Shown::NotMapped)
            return ContentJudgement::NotMapped;
        if (how == Shown::Unknown)
            return ContentJudgement::Unknown;
        shown = shown || how == Shown::ByHostPath;
    }
    return shown ? ContentJudgement::Mapped : ContentJudgement::NotMapped;
}

bool needsContentDigest(bool recordVouches, QStringView kindName)
{
    return !recordVouches && !contentHashInName(kindName).isEmpty();
}

MappingState mappingStateOf(bool recordVouches, QStringView kindName, ReplyFileKind kind,
    QByteArrayView bytes, const MappingPaths &paths)
{
    return mappingStateOf(recordVouches, kindName, kind, bytes, paths,
        needsContentDigest(recordVouches, kindName) ? sha3Digest(bytes) : QByteArray());
}

MappingState mappingStateOf(bool recordVouches, QStringView kindName, ReplyFileKind kind,
    QByteArrayView bytes, const MappingPaths &paths, const QByteArray &digest)
{
    if (recordVouches)
        return MappingState::Vouched;
    const QByteArray hash = contentHashInName(kindName);
    if (!hash.isEmpty()) {
        if (digest.toHex().startsWith(hash))
            return MappingState::ToMap;
        return isJsonDocument(bytes) ? MappingState::MappedByContent : MappingState::Damaged;
    }
    if (kind != ReplyFileKind::Object && !isJsonDocument(bytes))
        return MappingState::Damaged;
    // Cache replies have rules of their own, and CMake names them by hash.
    if (kindName.startsWith(u"cache-"))
        return MappingState::ToMap;
    return judgeByContent(paths, bytes) == ContentJudgement::Mapped ? MappingState::MappedByContent
                                                                    : MappingState::ToMap;
}

StreamedState::StreamedState(QStringView kindName, ReplyFileKind kind, const MappingPaths &paths)
{
    m_hash = contentHashInName(kindName);
    if (!m_hash.isEmpty()) {
        m_digest.emplace();
    } else {
        if (kind != ReplyFileKind::Object)
            m_json.emplace();
        if (kindName.startsWith(u"cache-") || !isJudgedByContent(paths)) {
            m_known = MappingState::ToMap;
        } else {
            for (const Spelling &spelling : spellingsOf(paths)) {
                m_hostPaths.append(spelling.text);
                m_longest = std::max(m_longest, spelling.text.size());
            }
            m_longest = std::max(m_longest, qsizetype(2)); // a mark's first two bytes
        }
    }
    if (!m_known) {
        constexpr int searchThreads = 3;
        m_search = std::make_unique<StreamWork<Shown>>(searchThreads, 2 * searchThreads);
    }
    if (m_digest || m_json || !m_known)
        m_thread = std::make_unique<PieceThread>([this](const QByteArray &piece) { look(piece); });
}

StreamedState::~StreamedState() = default;

void StreamedState::add(const QByteArray &piece)
{
    if (m_thread)
        m_thread->add(piece);
}

void StreamedState::look(const QByteArray &piece)
{
    if (m_digest) {
        m_digest->add(piece);
        return;
    }
    if (m_json)
        m_json->add(piece);
    if (m_known || m_marks)
        return;
    // The piece, and where it meets the end of the one before.
    QByteArray joined = m_tail + piece.left(m_longest - 1);
    m_tail = (piece.size() >= m_longest - 1 ? piece : joined).right(m_longest - 1);
    m_search->add(
        [hostPaths = &m_hostPaths, joined = std::move(joined), piece] {
            Shown shown;
            for (const QByteArrayView text : { QByteArrayView(joined), QByteArrayView(piece) }) {
                shown.marks = shown.marks || holdsMarks(text);
                shown.hostPath = shown.hostPath
                    || std::any_of(hostPaths->cbegin(), hostPaths->cend(),
                        [text](const QByteArray &path) { return text.contains(path); });
            }
            return shown;
        },
        [this](Shown &&shown) { take(shown); });
}

void StreamedState::take(const Shown &shown)
{
    m_marks = m_marks || shown.marks;
    m_hostPath = m_hostPath || shown.hostPath;
}

std::optional<MappingState> StreamedState::finish()
{
    if (m_thread)
        m_thread->finish();
    if (m_search)
        m_search->finish([this](Shown &&shown) { take(shown); });
    if (m_digest) {
        if (m_digest->digest().toHex().startsWith(m_hash))
            return MappingState::ToMap;
        return std::nullopt; // mapped or damaged: the JSON parse tells
    }
    if (m_json && !m_json->finish())
        return MappingState::Damaged;
    if (m_known)
        return m_known;
    // Marks make the judgement unknown, and a text with no host path was not
    // mapped: either way it is to map.
    if (m_marks || !m_hostPath)
        return MappingState::ToMap;
    return std::nullopt;
}
