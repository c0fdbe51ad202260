#pragma once

#include "mapping_paths.h"

// The pass over CMake's file API reply below the current directory.

// True when anything, directory or file, is at ".cmake/api/v1/reply".
bool replyExists();

// Rewrites every regular file directly in the reply directory in place, index
// files ("index-*") after all others, then removes ".cmake/api/v1/query".
// Cache replies ("cache-*") get the cache rewrite, every other file the
// reply-file rule set. A file is mapped once: ".cmake/api/v1/korvane-mapped"
// records what each mapped file was given, and a file that still holds it is
// left alone, so running again changes nothing. Stops at the first file that
// fails, leaving it and the files after it as they were; the result is false
// then, or when the query directory cannot be removed.
bool mapReply(const MappingPaths &paths);
