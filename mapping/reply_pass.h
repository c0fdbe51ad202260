#pragma once

#include "mapping_paths.h"
#include "path_changes.h"

#include <QList>
#include <QString>

class FileSystem;

// The pass over CMake's file API reply below the current directory.

// What a run does besides mapping the reply.
struct RunOptions
{
    // Also map "compile_commands.json" in the current directory, when there is
    // one, with the reply-file rule set.
    bool compileCommands = false;
    // Leave ".cmake/api/v1/query" in place.
    bool keepQuery = false;
    // Threads that read and map files; 0: one for each processor core.
    int jobs = 0;
    // Change nothing: do what a run does up to the point of changing files,
    // and tell in ReplyPassReport::changes what it would change.
    bool dryRun = false;
    // In a dry run, how many of each file's changed paths the report keeps.
    int keptPathChanges = 5;
    // The caller already holds the run lock (a RunLock on runLockPath()) and
    // keeps it until the pass ends: the pass takes none of its own.
    bool lockHeld = false;
    // Files larger than this are read, judged and mapped a piece at a time of
    // `pieceBytes`, so that memory does not grow with a file; the same bytes
    // come of it either way. A dry run, which parses a file read whole twice
    // over, streams from 3/11 of this size.
    qint64 streamedFileBytes = 16 << 20;
    qsizetype pieceBytes = 1 << 20;
};

// The file whose lock lets one run at a time work in the build directory
// `buildDirectory` (run_lock.h); a run that changes files makes it.
QString runLockPath(const QString &buildDirectory);

// True when anything, directory or file, is at ".cmake/api/v1/reply" (a link
// that leads nowhere is nothing), or when that cannot be told. Through
// `fileSystem`, by default FileSystem::real().
bool replyExists(FileSystem *fileSystem = nullptr);

// True for the reply's entry points, which name the other files: index files
// ("index-*") and the error index ("error-*") of a failed configure. The pass
// maps them last, so that a reader who finds one mapped finds every file it
// names mapped.
bool isEntryPoint(QStringView name);

// What a run would change in one file, as a dry run finds it.
struct FileChanges
{
    QString name; // in the reply directory, or "compile_commands.json"
    // The distinct paths that change (path_changes.h), at most
    // RunOptions::keptPathChanges of them in `paths.first`; none where only
    // the layout changes.
    PathChanges paths;
};

// What a pass did, for the user who asks. A dry run counts what it would do.
struct ReplyPassReport
{
    int mappedFiles = 0; // rewritten by this pass
    int unchangedFiles = 0; // handled, but mapping changed none of their bytes
    int alreadyMappedFiles = 0; // left alone: they already hold host paths
    QString failure; // what failed and why, when the pass failed
    QString failureDetails; // more about the failure (FileError::details), or empty
    QList<FileChanges> changes; // in a dry run, each file it would rewrite, in order
};

// Rewrites every regular file directly in the reply directory in place, the
// entry points after all others, then removes ".cmake/api/v1/query" unless
// `options` keep it. Each new file's data is on the disk before it takes the
// old one's place, and files are put in place in listing order; a file that
// mapping does not change is left as it is. Cache replies ("cache-*") get the cache rewrite, every
// other file the reply-file rule set. A file is mapped once:
// ".cmake/api/v1/korvane-mapped" records what each file was given, and a file
// that still holds it is left alone; where the record does not say so, a file
// named after the SHA3-256 of its content, as CMake names them, is mapped only
// while its content still has that hash, and any other file while its text is
// not mapped with these host paths (judgeByContent(), mapping_state.h).
// Running again changes nothing; compile_commands.json is recorded too, also
// by runs that do not map it (its entry stays while it is away). One run at a
// time: a lock in ".cmake/api/v1" makes a second run wait. Stops at the first
// failure, leaving the failing file and the files after it as they were. A
// file that is neither CMake's nor mapped (empty, cut short, not JSON), an
// entry point whose text is not mapped with these host paths beside files
// mapped with host paths that nothing tells (a record lost, or none), or a
// record of other host paths or of none, fails the pass before any file
// changes. The result is false then, also when the reply cannot be listed,
// the record cannot be read, a link leads outside the build directory (the
// current directory), the reply directory leads to the API directory or above
// it or into the query directory, or the query directory cannot be removed. `report`, when given,
// learns the counts or the failure. Every file-system call goes through
// `fileSystem` (file_system.h), by default FileSystem::real().
//
// A dry run (RunOptions::dryRun) plans, judges and maps as a run does, and
// fails where a run would fail before it writes, but writes, removes and makes
// nothing: no new file, no record, no query removal, no stale new file
// removed. It takes the lock when the lock file is there, and makes none.
[[nodiscard]] bool mapReply(const MappingPaths &paths, const RunOptions &options = {},
    ReplyPassReport *report = nullptr, FileSystem *fileSystem = nullptr);
