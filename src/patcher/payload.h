// Turning the embedded archive into what a run needs: the version pair, and the patch
// file and the engine library written into the client's "cache" folder.
#pragma once

#include <windows.h>

#include <cstdint>

#include "version_record.h"

// Reads "versionInfoFile.txt" from the current archive. Both are always written; both
// are 0 when there is no archive, no record, or no LF in it.
void ReadVersionPair(int32_t* fromVersion, int32_t* toVersion);

// The other builds the record's third line lists (a patch made from several old builds);
// none for a two-line record, no archive or no record.
ixo::OtherBuilds ReadOtherBuilds();

// Copies the entry into folder\name through a 64 KiB buffer, with per-chunk progress.
// Logs its own failure; a partly written file stays behind on a failed write.
bool ExtractEntry(const char* entryName, const char* folder);

// Makes a fresh archive reader current, picks the patch entry (the first name holding
// "ixo" or "IXO"), and extracts it and then "patchw32.dll" into client\cache, with the
// boxes and log lines that tell the user when that fails. On success `patchEntry`
// points at the entry's name (owned by the current reader) and `cacheFolder` holds
// client\cache.
bool ExtractPayload(const char* clientFolder, const char** patchEntry, char (&cacheFolder)[MAX_PATH]);
