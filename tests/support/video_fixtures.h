// Test videos made with the ffmpeg command line, once per test process, into
// build/test-scratch/video-fixtures. Each clip is listed with its facts, so
// tests loop over the manifest instead of repeating them.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tool.h"

extern char** environ;

namespace zentro::test {

struct ClipFacts {
  const char* name;                    // file name, its extension picks the container
  const char* recipe;                  // ffmpeg arguments between the global options and the output name
  int width, height;                   // stored (decoded) size
  int frames;                          // frames the decoder returns
  double fps;                          // frame i is at i / fps seconds
  bool timestamps;                     // false: a raw stream, numbered by its frame rate
  double displayWidth, displayHeight;  // after the preferred transform
};

// Inputs: lavfi test patterns, a real photo for the person clips.
inline const std::vector<ClipFacts>& clipManifest() {
  static const std::vector<ClipFacts> clips = {
      {"pattern30.mp4", "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 -c:v libx264 -pix_fmt yuv420p", 320,
       240, 20, 30, true, 320, 240},
      {"pattern10.mp4", "-f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 -c:v libx264 -pix_fmt yuv420p", 320,
       240, 10, 10, true, 320, 240},
      {"pattern30.h264", "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 -c:v libx264 -pix_fmt yuv420p", 320,
       240, 20, 30, false, 320, 240},
      {"pattern30.h265",
       "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 -c:v libx265 -pix_fmt yuv420p "
       "-x265-params log-level=none",
       320, 240, 20, 30, false, 320, 240},
      // Pixels twice as wide as tall: shown 640 x 240.
      {"wide_pixels.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 6 -vf setsar=2 -c:v libx264 "
       "-pix_fmt yuv420p",
       320, 240, 6, 30, true, 640, 240},
      {"solid.mp4",
       "-f lavfi -i color=c=0x2040c0:size=64x48:rate=25 -frames:v 3 -c:v libx264 -pix_fmt yuv444p "
       "-qp 0",
       64, 48, 3, 25, true, 64, 48},
  };
  return clips;
}

inline bool runFfmpeg(const std::string& arguments) {
  std::vector<std::string> words{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  std::string word;
  for (char c : arguments + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One folder per test process: ctest runs tests as parallel processes, and a
// shared folder would be cleared by one while another reads from it. The
// clips are inputs, so the folder goes when the process ends.
inline std::string fixtureDir() {
  struct Folder {
    std::string path = makeScratchDir("video-fixtures-" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

// Makes (once) the file name from the recipe; empty when ffmpeg failed.
inline std::string makeVideo(const std::string& name, const std::string& recipe) {
  static std::map<std::string, std::string> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  std::string path = fixtureDir() + "/" + name;
  if (!runFfmpeg(recipe + " " + path)) path.clear();
  made[name] = path;
  return path;
}

inline std::string makeClip(const ClipFacts& clip) { return makeVideo(clip.name, clip.recipe); }

inline const ClipFacts& clipNamed(const std::string& name) {
  for (const ClipFacts& c : clipManifest()) {
    if (name == c.name) return c;
  }
  static const ClipFacts none{};
  return none;
}

}  // namespace zentro::test
