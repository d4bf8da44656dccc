// Modules: shared libraries of this program's own (the FFmpeg video code),
// loaded only when a run needs them. A module is looked for beside the
// running executable (the build tree) and then in the install folder of
// modules relative to it (bin/../lib/zentro), never under a path from the
// environment or the current folder: a library loaded from a path someone
// else controls would run their code.
#pragma once

#include <string>

namespace zentro {

// The folders a module named fileName is looked for in, in order, for an
// executable at exePath.
std::string moduleBesideExecutable(const std::string& exePath, const std::string& fileName);
std::string moduleInInstallFolder(const std::string& exePath, const std::string& fileName);

// Loads the module (for good: it is never unloaded) and gives the address of
// its symbol; null with error set when the module is missing, cannot be
// loaded or lacks the symbol.
void* loadModuleSymbol(const std::string& fileName, const char* symbol, std::string& error);

// A module's table of functions: its entry symbol is a function without
// arguments that gives the table, whose first member is an int version.
// Null with error set as above, or when the version is not the one given (a
// module left from another build).
const void* loadModuleTable(const std::string& fileName, const char* entry, int version, std::string& error);

}  // namespace zentro
