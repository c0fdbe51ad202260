#include "file_owner.h"

// Windows has no owner that a run could leave wrong: a new file takes the
// access rules its directory hands down, as the file it replaces did.

QString foreignOwnerAdvice(const QString &path, bool removable)
{
    Q_UNUSED(path);
    Q_UNUSED(removable);
    return {};
}
