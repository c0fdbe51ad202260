#include "file_owner.h"

#include <QFile>

// A new file on Windows takes the access rules its directory hands down, as
// the file it replaces did: there is no owner to carry, nor one that a run
// could leave wrong.

bool takeDirectoryOwner(QFile &created, const QString &path, FileError &error)
{
    Q_UNUSED(created);
    Q_UNUSED(path);
    Q_UNUSED(error);
    return true;
}

QString foreignOwnerAdvice(const QString &path, bool removable)
{
    Q_UNUSED(path);
    Q_UNUSED(removable);
    return {};
}
