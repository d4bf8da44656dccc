/*
 * Finds a shared library relative to the running executable, loads it and resolves one symbol.
 * loadModuleTable builds on this: it calls the symbol as a function and compares the int at the
 * start of the returned table with the expected version before handing the table out. Each step
 * reports failure as null, with the reason in error.
 */
#include "platform/os/modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef ZENTRO_MODULE_DIR
#define ZENTRO_MODULE_DIR "../lib/zentro"  // relative to the executable's folder
#endif

namespace zentro {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/usr/bin/app" gives "/usr/bin", "/app" keeps its root as "/", and a bare "app" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// The running executable, from the kernel's own link (not argv[0]).
std::string runningExecutable(std::string& error) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer is
  // treated as a path that is too long.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    error = std::string("cannot find the running executable: ") + std::strerror(n < 0 ? errno : ENAMETOOLONG);
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::string moduleBesideExecutable(const std::string& exePath, const std::string& fileName) {
  return folderOf(exePath) + "/" + fileName;
}

std::string moduleInInstallFolder(const std::string& exePath, const std::string& fileName) {
  return folderOf(exePath) + "/" ZENTRO_MODULE_DIR "/" + fileName;
}

void* loadModuleSymbol(const std::string& fileName, const char* symbol, std::string& error) {
  const std::string exe = runningExecutable(error);
  if (exe.empty()) return nullptr;
  std::string path = moduleBesideExecutable(exe, fileName);
  struct stat st;
  // The install folder is tried only when nothing exists beside the executable; a file there that
  // fails to load is an error, not a reason to look further.
  if (::stat(path.c_str(), &st) != 0) path = moduleInInstallFolder(exe, fileName);
  if (::stat(path.c_str(), &st) != 0) {
    error = "module " + fileName + " not found beside " + exe + " nor in " + folderOf(path);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here rather than at its first call, and RTLD_LOCAL
  // keeps the module's symbols from serving libraries loaded later.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  void* address = ::dlsym(module, symbol);
  if (!address) {
    error = path + " lacks " + symbol;
    return nullptr;
  }
  return address;
}

const void* loadModuleTable(const std::string& fileName, const char* entry, int version, std::string& error) {
  void* symbol = loadModuleSymbol(fileName, entry, error);
  if (!symbol) return nullptr;
  using Entry = const void* (*)();
  const void* table = reinterpret_cast<Entry>(symbol)();
  int found = 0;
  // Only the leading int is read until the version matches, because the rest of the table may be
  // laid out differently.
  if (table) std::memcpy(&found, table, sizeof found);
  if (found != version) {
    error = fileName + " belongs to another version of the tool";
    return nullptr;
  }
  return table;
}

}  // namespace zentro
