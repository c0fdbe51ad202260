#include "cache_reply.h"

#include "rewrite_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

bool mapCacheReply(const MappingPaths &paths, QByteArray &text)
{
    QJsonDocument document = QJsonDocument::fromJson(text);
    QJsonObject root = document.object();
    if (root.value(QLatin1StringView("kind")) != QJsonValue(QLatin1StringView("cache")))
        return false;

    QJsonArray entries = root.value(QLatin1StringView("entries")).toArray();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        QJsonObject entry = it->toObject();
        const QString name = entry.value(QLatin1StringView("name")).toString();
        QString value = entry.value(QLatin1StringView("value")).toString();
        mapCacheValue(paths, name, value);
        entry[QLatin1StringView("value")] = value;
        *it = entry;
    }
    root[QLatin1StringView("entries")] = entries;
    document.setObject(root);
    text = document.toJson(QJsonDocument::Indented);
    return true;
}
