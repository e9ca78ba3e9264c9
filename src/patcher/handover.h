// The end of a successful run: starting the next patcher of a chain, or the client.
// Neither waits for the program nor reports a failed start.
#pragma once

// Starts "cache\ixopatch<first>.exe" from the client folder with "/path" set to the
// folder, "/patches" set to the rest of the chain (when there is one) and
// "/start_client" when this patcher was given it. A name, path or command line that
// would not fit its buffer skips the start, as a failed start is skipped.
void StartNextPatcher(const char* clientFolder, const char* patches, bool startClient);

// Starts "ixo.exe" in the client folder with no arguments.
void StartClient(const char* clientFolder);

// CreateProcessA with the program as application name, the command line (or none),
// no inherited handles, and the patcher's own environment and current folder.
// true when the process was created. Its handles are not kept.
bool RunProgram(const char* program, char* commandLine);
