/*
 * Finds the test photos and the tool binaries for the benches, reads files whole, and measures a
 * tool by running it as a child process. A measurement builds the child's environment, redirects
 * its output, spawns it and waits for it to end, so calls run one after the other.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/bench.h"

namespace zentro::bench {

std::filesystem::path mediaDir() { return std::filesystem::path(ZENTRO_SOURCE_DIR) / "tests" / "media"; }

std::vector<std::string> sharedPhotoFiles() {
  const std::filesystem::path photos = mediaDir() / "photos";
  std::vector<std::string> files;
  std::error_code error;
  // With the error code, a missing folder gives an empty list instead of an exception.
  if (std::filesystem::is_directory(photos, error)) {
    for (const auto& e : std::filesystem::directory_iterator(photos, error)) {
      if (e.path().extension() == ".jpg") files.push_back(e.path());
    }
  }
  // Directory order is unspecified; sorting gives the same list each time.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<BenchTool> benchTools() {
  std::vector<BenchTool> list = {{"now", ZENTRO_BIN}};
  if (const char* before = std::getenv("ZENTRO_BENCH_BEFORE"); before && std::filesystem::exists(before))
    list.push_back({"before", before});
  return list;
}

std::string fileText(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
  std::fclose(f);
  return text;
}

ToolFigures measureTool(const char* const* args, bool quiet, const char* setting) {
  ToolFigures figures;
  // The environment, with setting in place of an entry of the same name.
  const std::string_view name = setting ? std::string_view(setting).substr(0, std::string_view(setting).find('=') + 1)
                                        : std::string_view();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (name.empty() || !std::string_view(*e).starts_with(name)) env.push_back(*e);
  if (setting) env.push_back(const_cast<char*>(setting));
  // posix_spawnp finds the end of the environment by this null; args needs one too.
  env.push_back(nullptr);
  posix_spawn_file_actions_t discard;
  posix_spawn_file_actions_init(&discard);
  posix_spawn_file_actions_addopen(&discard, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&discard, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &discard, nullptr, const_cast<char* const*>(args), env.data());
  posix_spawn_file_actions_destroy(&discard);
  if (spawned != 0) return figures;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child, where getrusage would mix in children waited for earlier.
  wait4(pid, &status, 0, &usage);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.peakKib = usage.ru_maxrss;
  // User plus system time over all threads, so it can exceed seconds: four threads busy for 2 s
  // give about 8.
  figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  // Exit codes are 0 to 255, so -1 marks a child ended by a signal.
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return figures;
}

}  // namespace zentro::bench
