#pragma once

#include "mapping_paths.h"

#include <QFileInfo>

// The pass over CMake's file API reply below the current directory.

// What a run does besides mapping the reply.
struct RunOptions
{
    // Also map "compile_commands.json" in the current directory, when there is
    // one, with the reply-file rule set.
    bool compileCommands = false;
    // Leave ".cmake/api/v1/query" in place.
    bool keepQuery = false;
};

// True when anything, directory or file, is at ".cmake/api/v1/reply".
bool replyExists();

// A listing of the reply directory in the order the pass maps it: the entry
// points, which name the other files, come last, so that a reader who finds
// one mapped finds every file it names mapped.
struct ReplyOrder
{
    QFileInfoList others;
    QFileInfoList entryPoints; // "index-*", and "error-*" of a failed configure
};
ReplyOrder replyFilesInOrder(const QFileInfoList &listing);

// Rewrites every regular file directly in the reply directory in place, the
// entry points (index files "index-*" and the error index "error-*" of a failed
// configure) after all others, then removes ".cmake/api/v1/query". Cache
// replies ("cache-*") get the cache rewrite, every other file the reply-file
// rule set. A file is mapped once: ".cmake/api/v1/korvane-mapped" records what
// each mapped file was given, and a file that still holds it is left alone, so
// running again changes nothing; compile_commands.json is recorded too, also
// by runs that do not map it. Stops at the first file that fails, leaving it
// and the files after it as they were; the result is false then, or when the
// query directory cannot be removed.
bool mapReply(const MappingPaths &paths, const RunOptions &options = {});
