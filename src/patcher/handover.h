// The end of a successful run: starting the next patcher of a chain, or the client.
// Neither waits for the program. A start that fails is logged and shown in an error box
// naming the program and the system's error code.
#pragma once

// Starts "cache\ixopatch<first>.exe" from the client folder with "/path" set to the
// folder, "/patches" set to the rest of the chain (when there is one) and
// "/start_client" when this patcher was given it. A name, path or command line that
// would not fit its buffer is never cut: nothing is started and the failure is reported.
void StartNextPatcher(const char* clientFolder, const char* patches, bool startClient);

// Reports a chain that cannot be handed on at all (its "/patches" value did not fit its
// buffer, or its first name cannot be a file name), naming the patcher it was to start.
void ReportUnstartableChain(const char* clientFolder, const char* patches);

// Starts "ixo.exe" in the client folder with no arguments.
void StartClient(const char* clientFolder);

// CreateProcessA with the program as application name, the command line (or none),
// no inherited handles, and the patcher's own environment and current folder.
// true when the process was created. Its handles are not kept.
bool RunProgram(const char* program, char* commandLine);
