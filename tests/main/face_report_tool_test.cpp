// Face report mode end to end: the built tool's standard output bytes, exit
// status and (always empty) standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "face_report/face_report.h"
#include "tests/support/tool.h"

namespace fs = std::filesystem;

namespace zentro {
namespace {

using test::runTool;

// Returns the file names in record order with duplicates kept, so callers can compare order as
// well as content. The shape checks are EXPECTs: a record with an extra key is reported and the
// loop goes on. Output that is not JSON, or a record without one of the two keys, makes nlohmann
// throw, which fails the calling test.
std::vector<std::string> reportedFiles(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& record : nlohmann::json::parse(out)) {
    EXPECT_EQ(record.size(), 2u);
    EXPECT_TRUE(record.at("faces").is_array());
    names.push_back(record.at("file").get<std::string>());
  }
  return names;
}

TEST(FaceReportTool, EmptyReports) {
  // Only the first element spells out its type: nested braces alone give the loop nothing to
  // deduce the list's element type from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--lips"}, {"--lips", "--lips"}}) {
    test::ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "[]");
    EXPECT_EQ(run.err, "");
  }
}

TEST(FaceReportTool, RecordsFollowTheArguments) {
  fs::path dir = test::makeScratchDir("report_records");
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  std::ofstream(dir / "one" / "x.jpg") << "not an image";
  std::ofstream(dir / "two" / "x.jpg") << "not an image";
  std::ofstream(dir / "notes.txt") << "text";
  std::ofstream(dir / "one" / "B.JPG") << "";
  // The scratch folder is passed as the working directory, so these relative paths resolve there.
  // "one" and "one/" expand to two records each, "--lips" to none and the other four arguments to
  // one each: eight records.
  test::ToolRun run =
      runTool({"one", "--lips", "two/x.jpg", "notes.txt", "missing.png", "two/x.jpg", "one/"}, dir.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Compared as raw text because parsing would hide key order and spacing. It also pins that only
  // the last path component is reported, that a repeated path is reported again, and that
  // unreadable or missing files keep their place with an empty list.
  EXPECT_EQ(run.out, R"([{"file":"B.JPG","faces":[]},{"file":"x.jpg","faces":[]},{"file":"x.jpg","faces":[]},)"
                     R"({"file":"notes.txt","faces":[]},{"file":"missing.png","faces":[]},{"file":"x.jpg","faces":[]},)"
                     R"({"file":"B.JPG","faces":[]},{"file":"x.jpg","faces":[]}])");
}

// Once another argument precedes it, "--segment" is an ordinary path and so are the words after
// it, each getting a record. In first place it selects the other mode, where too few operands end
// with status 2, the usage line on standard error and no report at all.
TEST(FaceReportTool, SegmentOnlyAsFirstArgument) {
  test::ToolRun later = runTool({"--lips", "--segment", "video.mp4", "frames"});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(reportedFiles(later.out), (std::vector<std::string>{"--segment", "video.mp4", "frames"}));

  test::ToolRun alone = runTool({"--segment"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "dùng: zentro --segment <video> <thư mục> [fps]\n");
  EXPECT_EQ(runTool({"--segment", "video.mp4"}).err, alone.err);
}

TEST(FaceReportTool, NamesThatAreNotUtf8StillGiveValidJson) {
  fs::path dir = test::makeScratchDir("report_bytes");
  // The bytes C3 A9 are a valid é and must survive, while FF can never occur in UTF-8 and must
  // come back as U+FFFD, the bytes EF BF BD in the expected name.
  std::ofstream(dir / "caf\xC3\xA9\xFF.jpg") << "";
  // A quote and a backslash both need escaping in JSON; reportedFiles parses the output, so the
  // plain name must come back.
  std::ofstream(dir / "q\"uote\\.png") << "";
  test::ToolRun run = runTool({dir.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The name that is not UTF-8 sorts last.
  EXPECT_EQ(reportedFiles(run.out), (std::vector<std::string>{"q\"uote\\.png", "caf\xC3\xA9\xEF\xBF\xBD.jpg"}));
}

TEST(FaceReportTool, FailedOutputWriteIsReported) {
  for (test::StdoutTarget target : {test::StdoutTarget::fullDisk, test::StdoutTarget::closedPipe}) {
    test::ToolRun run = runTool({"a.jpg"}, "", {}, target);
    EXPECT_NE(run.status, 0);
    // Exactly one line is required, so for the closed pipe the tool must outlive the failed write:
    // a process killed by SIGPIPE would print nothing and count 0 here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(FaceReportToolMedia, RealPhotosInSortedOrder) {
  const std::string photos = test::mediaDir() + "/photos";
  ZENTRO_REQUIRE_MEDIA(photos);
  test::ToolRun run = runTool({photos, "--lips"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The folder's .jpg and .png entries in byte order ("-" before "."), the
  // multi-page TIFF left out.
  const std::vector<std::string> expected = {
      "biden.jpg", "obama-480p.jpg",           "obama.jpg",        "obama2.jpg",    "obama_partial_face.jpg",
      "pose.jpg",  "test_obama_and_biden.jpg", "three_people.jpg", "two_people.jpg"};
  EXPECT_EQ(reportedFiles(run.out), expected);
  for (const auto& record : nlohmann::json::parse(run.out)) {
    // With --lips, each face is a flat array of seven numbers. The flag comes after the folder
    // here, and its position among the arguments makes no difference.
    for (const auto& entry : record.at("faces")) EXPECT_EQ(entry.size(), 7u);
  }
}

// FFmpeg and libheif live in modules loaded only for videos and HEIF files:
// a photo's report loads neither them nor the libraries they pull in, whose
// loading took most of the tool's start-up.
TEST(FaceReportToolMedia, PhotoLoadsNoVideoOrHeifLibraries) {
  const std::string photo = test::mediaDir() + "/photos/obama.jpg";
  ZENTRO_REQUIRE_MEDIA(photo);
  const std::string dir = test::makeScratchDir("face-report-libraries");
  // LD_DEBUG=files makes the glibc loader log the objects it loads, and LD_DEBUG_OUTPUT sends that
  // log to a file instead of standard error. The loader appends the process id to the name, so the
  // loop below reads whatever the folder holds.
  test::ToolRun run = runTool({photo}, "", {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir + "/ld"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Guards the checks below, which an empty log would satisfy without proving anything. The photo
  // is a JPEG, so a working log must mention libjpeg.
  ASSERT_NE(log.find("libjpeg"), std::string::npos) << "no loader log";
  // These are substring searches: "libzentro-" matches any library whose name starts that way,
  // whatever follows the hyphen.
  for (const char* library : {"libavformat", "libavcodec", "libswscale", "libheif", "libzentro-"}) {
    EXPECT_EQ(log.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace zentro

namespace zentro {
namespace {

// The facing man (left) gets a face entry and no estimated head; the man
// turned away (right) gets only an estimated head.
TEST(FaceReportToolMedia, HiddenFacesGetEstimatedHeads) {
  const std::string photo = test::debianMediaDir() + "/basketball1.png";
  ZENTRO_REQUIRE_MEDIA(photo);
  test::ToolRun run = runTool({"--lips", photo});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Plain auto copies the array out of the temporary document; a reference would dangle once this
  // statement ends.
  auto faces = nlohmann::json::parse(run.out).at(0).at("faces");
  ASSERT_EQ(faces.size(), 2u) << run.out;
  int detected = 0, estimated = 0;
  for (const auto& numbers : faces) {
    const std::optional<FaceEntry> entry = faceEntryOfNumbers(numbers.get<std::vector<double>>());
    // Both levels must be present before the dereferences below: a valid entry, and a lips value
    // in it, since that value is what tells an estimated head from a detected face.
    ASSERT_TRUE(entry && entry->lips) << run.out;
    // The middle of the box across the picture. A left of 0.7 and a width of 0.1 give 0.75, which
    // counts as the man on the right; the band from 0.4 to 0.6 fits neither man.
    double centerX = entry->left + entry->width / 2;
    if (entry->lips == kEstimatedHead) {
      ++estimated;
      EXPECT_GT(centerX, 0.6) << run.out;
      EXPECT_EQ(entry->yaw, kNoAngle);
    } else {
      ++detected;
      EXPECT_LT(centerX, 0.4) << run.out;
    }
  }
  // The order of the two entries is not assumed. These counts rule out two entries of the same
  // kind, which the size check alone would accept.
  EXPECT_EQ(detected, 1);
  EXPECT_EQ(estimated, 1);
}

}  // namespace
}  // namespace zentro

namespace zentro {
namespace {

// Several photos at once give the serial run's bytes: every shared and Debian
// test photo, with and without --lips, on 1, 3 and 8 threads.
TEST(FaceReportParallelMedia, SameBytesAsTheSerialRun) {
  ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos");
  std::vector<std::string> args = {test::mediaDir() + "/photos", test::mediaDir() + "/orientation"};
  // The Debian pictures are optional: without them the comparison still runs on the shared
  // folders.
  if (test::mediaExists(test::debianMediaDir())) args.push_back(test::debianMediaDir());
  for (bool lips : {false, true}) {
    std::vector<std::string> withLips = args;
    if (lips) withLips.insert(withLips.begin(), "--lips");
    const test::ToolRun serial = runTool(withLips, "", {"ZENTRO_THREADS=1"});
    ASSERT_EQ(serial.status, 0);
    // Keeps the comparison meaningful, since two nearly empty reports would match trivially.
    EXPECT_GT(serial.out.size(), 1000u);
    for (const char* threads : {"ZENTRO_THREADS=3", "ZENTRO_THREADS=8"}) {
      const test::ToolRun parallel = runTool(withLips, "", {threads});
      EXPECT_EQ(parallel.status, 0) << threads;
      EXPECT_EQ(parallel.err, "") << threads;
      // Byte equality covers record order too: a photo that finishes early on one thread must not
      // move ahead of its place in the argument order.
      EXPECT_EQ(parallel.out, serial.out) << threads << (lips ? " --lips" : "");
    }
  }
}

}  // namespace
}  // namespace zentro
