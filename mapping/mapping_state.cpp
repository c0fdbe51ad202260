#include "mapping_state.h"

#include "sha3.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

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
    // Parsed where the bytes lie: a compile_commands.json may be megabytes.
    QJsonParseError error;
    QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), bytes.size()), &error);
    return error.error == QJsonParseError::NoError;
}

bool needsContentDigest(bool recordVouches, QStringView kindName)
{
    return !recordVouches && !contentHashInName(kindName).isEmpty();
}

MappingState mappingStateOf(
    bool recordVouches, QStringView kindName, ReplyFileKind kind, QByteArrayView bytes)
{
    return mappingStateOf(recordVouches, kindName, kind, bytes,
        needsContentDigest(recordVouches, kindName) ? sha3Digest(bytes) : QByteArray());
}

MappingState mappingStateOf(bool recordVouches, QStringView kindName, ReplyFileKind kind,
    QByteArrayView bytes, const QByteArray &digest)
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
    return MappingState::ToMap;
}
