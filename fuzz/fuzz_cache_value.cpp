// The cache rule set on one entry's value: the scanner must give what the
// regular expressions give, for the names that switch rules off and others.
// With user mappings, the value must map alike as a string of a reply file.
#include "fuzz_input.h"
#include "rewrite_rules.h"
#include "rule_patterns.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <iterator>

namespace {

// The names that switch a rule off, near misses of them, and ordinary names.
const char16_t *const knownNames[] = {
    u"INCLUDE_INSTALL_DIR",
    u"LIB_INSTALL_DIR",
    u"SHARE_INSTALL_PREFIX",
    u"CMAKE_CXX_FLAGS",
    u"CMAKE_EXE_LINKER_FLAGS",
    u"CMAKE_MODULE_LINKER_FLAGS",
    u"CMAKE_SHARED_LINKER_FLAGS",
    u"CMAKE_C_FLAGS",
    u"include_install_dir",
    u"LIB_INSTALL_DIR ",
    u"CMAKE_CXX_FLAGS_DEBUG",
    u"CMAKE_STATIC_LINKER_FLAGS",
    u"SHARE_INSTALL_DIR",
    u"CMAKE_INSTALL_PREFIX",
    u"",
};

// `value` as the one string of a reply file, mapped with `paths` and read back.
QString mappedInReply(const MappingPaths &paths, const QString &value)
{
    QByteArray json = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    mapReplyUtf8(paths, json);
    return QJsonDocument::fromJson(json).array().at(0).toString();
}

QString mappedInCache(const MappingPaths &paths, const QString &value)
{
    QString mapped = value;
    mapCacheValue(paths, QString(), mapped);
    return mapped;
}

// A value maps alike in a reply file, the paths' boundaries judged on what
// its escapes stand for, wherever the two sets' built-in rules, which differ,
// agree on it: a FROM before a backslash or an escape, at the end of a value.
void checkReplyAlike(const MappingPaths &paths, const QString &value)
{
    const MappingPaths builtIn { paths.sysrootPath, paths.workspacePath };
    if (paths.userMappings.isEmpty() || !value.isValidUtf16()
        || mappedInReply(builtIn, value) != mappedInCache(builtIn, value))
        return;
    const QString reply = mappedInReply(paths, value);
    const QString cache = mappedInCache(paths, value);
    if (reply != cache)
        fuzzFailure("a value maps otherwise in a reply file than in a cache", cache.toUtf8(),
            reply.toUtf8());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: low four bits pick a known name (15: the name is the first
    // line of the rest), bit 4 reads the value as raw UTF-16 so that lone
    // surrogates, which a JSON parser can produce, come in too.
    const uint8_t selector = data[0];
    FuzzInput input = splitFuzzInput(data + 1, size - 1);

    QString name;
    const size_t pick = selector & 0x0f;
    if (pick < std::size(knownNames)) {
        name = QString::fromUtf16(knownNames[pick]);
    } else {
        const qsizetype newline = input.rest.indexOf('\n');
        name = QString::fromUtf8(input.rest.left(newline < 0 ? 0 : newline));
        input.rest.remove(0, newline + 1);
    }

    QString value;
    if (selector & 0x10) {
        value.resize(input.rest.size() / 2);
        std::memcpy(value.data(), input.rest.constData(), size_t(value.size()) * 2);
    } else {
        value = QString::fromUtf8(input.rest);
    }

    QString scanned = value;
    mapCacheValue(input.paths, name, scanned);
    QString reference = value;
    if (RulePatterns::mapCacheValue(input.paths, name, reference) && reference != scanned)
        fuzzFailure(qPrintable(u"scanner differs from the rule patterns for " + name),
            reference.toUtf8(), scanned.toUtf8());
    checkReplyAlike(input.paths, value);
    return 0;
}
