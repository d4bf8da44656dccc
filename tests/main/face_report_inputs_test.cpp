// Face report mode on hostile and unusual inputs, end to end: whatever the
// file, the tool ends with status 0, writes nothing to standard error and
// gives every path its record (an empty face list when it holds no readable
// picture). Run it from the sanitizer build too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/png_read.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

void writeFile(const std::string& path, const Bytes& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Little-endian TIFF, one uncompressed strip, `samples` 8-bit channels of
// the given photometric interpretation (1 grey, 2 RGB, 5 CMYK).
Bytes tinyTiff(int w, int h, int samples, int photometric) {
  Bytes b;
  auto u16 = [&](uint32_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t entries = 8, dataAt = 8 + 2 + entries * 12 + 4;
  b += "II";
  u16(42), u32(8), u16(entries);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t v) { u16(tag), u16(type), u32(1), u32(v); };
  entry(256, 4, static_cast<uint32_t>(w));
  entry(257, 4, static_cast<uint32_t>(h));
  entry(258, 3, 8);  // bits per sample (one value read for all)
  entry(262, 3, static_cast<uint32_t>(photometric));
  entry(273, 4, dataAt);
  entry(277, 3, static_cast<uint32_t>(samples));
  entry(278, 4, static_cast<uint32_t>(h));
  entry(279, 4, static_cast<uint32_t>(w * h * samples));
  u32(0);
  for (int i = 0; i < w * h * samples; ++i) b += static_cast<char>(i * 37 % 251);
  return b;
}

struct Input {
  std::string name;
  bool faceExpected = false;  // hopper's face must still be found
};

TEST(FaceReportInputsMedia, HostileFilesGiveRecordsAndNothingOnStandardError) {
  const std::string hopperDir = test::mediaDir() + "/orientation";
  ZENTRO_REQUIRE_MEDIA(hopperDir);
  const std::string dir = test::makeScratchDir("face_report_inputs");
  const std::string hopper = hopperDir + "/hopper.png";
  std::vector<Input> inputs;
  int made = 0, failedToMake = 0;
  auto ffmpegImage = [&](const std::string& name, const std::string& recipe, bool face) {
    if (test::runFfmpeg(recipe + " " + dir + "/" + name)) {
      inputs.push_back({name, face});
      ++made;
    } else {
      ++failedToMake;
    }
  };
  // Pixel formats and sizes that are legal but unusual.
  ffmpegImage("hopper_rgb48.png", "-i " + hopper + " -pix_fmt rgb48be", true);
  ffmpegImage("hopper_gray16.png", "-i " + hopper + " -pix_fmt gray16be", false);
  ffmpegImage("hopper_gray.jpg", "-i " + hopper + " -pix_fmt gray -q:v 2", false);
  ffmpegImage("hopper_rgb48.tif", "-i " + hopper + " -pix_fmt rgb48le", true);
  ffmpegImage("hopper_gray.tif", "-i " + hopper + " -pix_fmt gray", false);
  ffmpegImage("hopper_pal8.png", "-i " + hopper + " -pix_fmt pal8", false);
  ffmpegImage("hopper_rgba.png", "-i " + hopper + " -pix_fmt rgba", true);
  for (const char* ext : {"jpg", "png", "webp", "gif", "tif", "bmp"})
    ffmpegImage(std::string("one_pixel.") + ext, "-f lavfi -i color=c=red -frames:v 1 -vf scale=1:1", false);
  ffmpegImage("animated.gif", "-f lavfi -i testsrc2=size=64x48:rate=5 -frames:v 5", false);
  ffmpegImage("animated.webp", "-f lavfi -i testsrc2=size=64x48:rate=5 -frames:v 5 -c:v libwebp_anim -loop 0", false);
  writeFile(dir + "/cmyk.tif", tinyTiff(16, 8, 4, 5));
  writeFile(dir + "/gray8.tif", tinyTiff(16, 8, 1, 1));
  inputs.push_back({"cmyk.tif"});
  inputs.push_back({"gray8.tif"});

  // Damaged copies of every format, HEIC included: cuts and flipped bytes.
  std::vector<std::string> sources = {hopperDir + "/hopper.jpg",  hopperDir + "/hopper.png",
                                      hopperDir + "/hopper.gif",  hopperDir + "/hopper.tif",
                                      hopperDir + "/hopper.webp", hopperDir + "/hopper_orientation_6.jpg"};
  {
    // No HEIC muxer in ffmpeg: heif-enc (libheif-examples) writes it.
    std::vector<std::string> words = {"heif-enc", "-q", "80", "-o", dir + "/source.heic", hopper};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int status = -1;
    if (posix_spawnp(&pid, "heif-enc", &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (status == 0) {
      sources.push_back(dir + "/source.heic");
    } else if (test::underCi()) {
      ADD_FAILURE() << "heif-enc missing (Debian package libheif-examples)";
    }
  }
  std::mt19937 random(11);
  for (const std::string& source : sources) {
    const Bytes original = test::readFileBytes(source);
    ASSERT_FALSE(original.empty()) << source;
    const std::string ext = fs::path(source).extension().string();
    const std::string stem = fs::path(source).stem().string();
    for (int i = 0; i < 12; ++i) {
      Bytes bytes = original;
      if (i % 3 == 0) {
        bytes.resize(bytes.size() * static_cast<size_t>(1 + i) / 14);  // cut
      } else {
        const size_t span = i % 3 == 1 ? std::min<size_t>(bytes.size(), 400) : bytes.size();
        for (int k = 0; k < 1 + i; ++k) bytes[random() % span] ^= static_cast<char>(1 << (random() % 8));
      }
      const std::string name = "damaged_" + stem + "_" + std::to_string(i) + ext;
      writeFile(dir + "/" + name, bytes);
      inputs.push_back({name});
    }
  }
  // Things that are not regular files, under image names.
  writeFile(dir + "/zero_bytes.jpg", "");
  inputs.push_back({"zero_bytes.jpg"});
  fs::create_directories(dir + "/folder.jpg");
  ASSERT_EQ(mkfifo((dir + "/fifo.jpg").c_str(), 0600), 0);

  // The folder contributes its .jpg/.png entries (the FIFO and the folder
  // named folder.jpg among them); the rest are given directly.
  const std::string direct = test::makeScratchDir("face_report_inputs_direct");
  ASSERT_EQ(mkfifo((direct + "/pipe.png").c_str(), 0600), 0);
  std::vector<std::string> args = {"--lips", dir, direct + "/pipe.png", "/dev/zero", dir + "/folder.jpg"};
  for (const Input& input : inputs) {
    if (!input.name.ends_with(".jpg") && !input.name.ends_with(".png")) args.push_back(dir + "/" + input.name);
  }
  test::ToolRun run = test::runTool(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_array()) << run.out.substr(0, 200);
  size_t inFolder = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    inFolder += n.ends_with(".jpg") || n.ends_with(".png");
  }
  // "--lips" and the two folders give no record of their own (the empty
  // folder.jpg given directly is expanded to nothing).
  EXPECT_EQ(report.size(), inFolder + args.size() - 3);
  std::map<std::string, size_t> faces;
  for (const auto& record : report) faces[record.at("file").get<std::string>()] = record.at("faces").size();
  for (const Input& input : inputs) {
    if (input.faceExpected) {
      EXPECT_GE(faces[input.name], 1u) << input.name;
    }
  }
  for (const char* name : {"fifo.jpg", "pipe.png", "zero", "folder.jpg", "zero_bytes.jpg", "one_pixel.png"})
    EXPECT_EQ(faces[name], 0u) << name;
  EXPECT_EQ(failedToMake, 0);
  EXPECT_EQ(made, 15);
}

}  // namespace
}  // namespace zentro
