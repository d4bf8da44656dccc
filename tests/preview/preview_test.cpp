// zentro-preview: the tint, the face drawing and the report lookup on small
// fixtures; the built tool on generated clips with masks made by the sheet
// writer (decoded back with FFmpeg), its refusals of bad input; and the real
// clip and photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "platform/image/png.h"
#include "platform/os/file_write.h"
#include "platform/os/posix_handles.h"
#include "platform/video/video.h"
#include "preview/preview.h"
#include "segment/sheet_writer.h"
#include "tests/support/video_fixtures.h"
#include "tests/support/png_read.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

namespace fs = std::filesystem;

// ---- the tint and the drawing ----

TEST(PreviewTint, MaskedPixelsMoveHalfwayToTheTintOthersStay) {
  // Three equal pixels, so the mask value alone decides how far a pixel moves. Mask 128 gives a
  // weight of 0.5 * 128 / 255 = 0.251: blue 100 - 0.251 * 20 = 94.98, green 100 + 0.251 * 130 =
  // 132.6, red 100 - 0.251 * 100 = 74.9, which round to 95, 133 and 75.
  FrameImage f;
  f.width = 3;
  f.height = 1;
  f.bgra = {100, 100, 100, 255, 100, 100, 100, 255, 100, 100, 100, 255};
  const uint8_t mask[3] = {0, 255, 128};
  tintPerson(f, mask);
  const std::vector<uint8_t> expected = {
      100, 100, 100, 255,  // untouched
      90,  165, 50,  255,  // B 100 + 0.5 (80 - 100), G 100 + 0.5 (230 - 100), R 100 + 0.5 (0 - 100)
      95,  133, 75,  255,  // a quarter of the way (128 / 255 of the opacity), rounded
  };
  // Comparing the whole buffer also holds the alpha bytes at 255, so a tint that blended the
  // fourth channel would fail here.
  EXPECT_EQ(f.bgra, expected);
}

// A flat picture with 90 in all three channels. The drawing tests rely on this grey differing from
// the box and arrow colours, since they expect counts of zero where nothing is drawn.
Image greyImage(int w, int h) {
  Image image;
  image.width = w;
  image.height = h;
  image.rgb.assign(static_cast<size_t>(w) * h * 3, 90);
  return image;
}

// An exact match on three bytes, so a pixel blended with its surroundings does not count. There is
// no bounds check: x and y must lie inside the image. Callers that may reach past the border go
// through countColour, which clamps first.
bool isColour(const Image& image, int x, int y, const uint8_t rgb[3]) {
  const uint8_t* p = image.rgb.data() + 3 * (static_cast<size_t>(y) * image.width + x);
  return p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2];
}

// Both corners are inclusive, so 0, 0 to 399, 399 covers a whole 400 x 400 image. The rectangle is
// cut to the picture, and one that lies fully outside gives 0 because the loops do not run.
int countColour(const Image& image, int x0, int y0, int x1, int y1, const uint8_t rgb[3]) {
  int n = 0;
  for (int y = std::max(0, y0); y <= std::min(y1, image.height - 1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(x1, image.width - 1); ++x) n += isColour(image, x, y, rgb);
  }
  return n;
}

TEST(PreviewFaces, BoxArrowAlongYawAndPitchAndEstimatedHeadsInTheirColour) {
  // The numbers of a face are left, top, width and height as fractions of the picture, then yaw,
  // pitch and the lips value. Yaw above 0 must point right in the picture and pitch above 0 up;
  // -999 for the angles means no arrow at all.
  struct Case {
    const char* what;
    FaceEntry face;
    int arrowRight, arrowLeft, arrowUp, arrowDown;  // arrow pixels beyond the centre dot, by side
  };
  // Box 100..299 both ways on a 400 x 400 image, centre 200, 200.
  const Case cases[] = {
      {"turned right", {0.25, 0.25, 0.5, 0.5, 30, 0, 0.2}, 1, 0, 0, 0},
      {"turned left", {0.25, 0.25, 0.5, 0.5, -30, 0, 0.2}, 0, 1, 0, 0},
      {"tilted up", {0.25, 0.25, 0.5, 0.5, 0, 30, 0.2}, 0, 0, 1, 0},
      {"tilted down, no lips", {0.25, 0.25, 0.5, 0.5, 0, -30}, 0, 0, 0, 1},
      {"angles unknown", {0.25, 0.25, 0.5, 0.5, -999, -999, -1}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image = greyImage(400, 400);
    drawFaces(image, {c.face});
    // The edges are probed at their middles. With left 0.25 and width 0.5 of 400 pixels the box
    // runs from 100 to 299, so column 299 is the last one that belongs to it, not 300.
    EXPECT_TRUE(isColour(image, 100, 200, kFaceRgb));  // left edge
    EXPECT_TRUE(isColour(image, 299, 200, kFaceRgb));  // right edge
    EXPECT_TRUE(isColour(image, 200, 100, kFaceRgb));  // top edge
    // A point well inside the box: the box must be an outline that leaves the face visible, not a
    // filled rectangle.
    EXPECT_FALSE(isColour(image, 200, 150, kFaceRgb));
    EXPECT_GT(countColour(image, 100, 70, 299, 99, kFaceRgb), 20) << "the label above the box";
    // Four strips around the centre 200, 200, one for each direction, 11 pixels across. They start
    // 10 pixels out so that the dot at the centre does not count as an arrow, and they end at 110
    // or 290, short of the box's edges. The expected 0 or 1 says whether a strip holds arrow
    // pixels, not how many.
    EXPECT_EQ(countColour(image, 210, 195, 290, 205, kArrowRgb) > 0, static_cast<bool>(c.arrowRight));
    EXPECT_EQ(countColour(image, 110, 195, 190, 205, kArrowRgb) > 0, static_cast<bool>(c.arrowLeft));
    EXPECT_EQ(countColour(image, 195, 110, 205, 190, kArrowRgb) > 0, static_cast<bool>(c.arrowUp));
    EXPECT_EQ(countColour(image, 195, 210, 205, 290, kArrowRgb) > 0, static_cast<bool>(c.arrowDown));
  }
  // A lips value of -2 marks an estimated head, which is drawn in its own colour. The -1 in the
  // table above still gets the normal face colour, so the two negative values must not be treated
  // alike.
  Image image = greyImage(400, 400);
  drawFaces(image, {{0.25, 0.25, 0.5, 0.5, -999, -999, -2}});
  EXPECT_TRUE(isColour(image, 100, 200, kEstimatedRgb));
  EXPECT_EQ(countColour(image, 0, 0, 399, 399, kFaceRgb), 0);
  EXPECT_EQ(countColour(image, 0, 0, 399, 399, kArrowRgb), 0);
  // A box at the top edge gets its label below it, inside the picture.
  image = greyImage(400, 400);
  // Top 0 and height 0.5 put the box on rows 0 to 199, which leaves no room above it. The count
  // starts at row 200, just past the bottom edge, so the outline's last row is not taken for the
  // label.
  drawFaces(image, {{0.25, 0.0, 0.5, 0.5, 0, 0, 0.1}});
  EXPECT_GT(countColour(image, 0, 200, 399, 240, kFaceRgb), 20);
}

TEST(PreviewFaces, RecordFoundByFileName) {
  // The first b.jpg record has its faces before its file name, so the lookup cannot depend on the
  // order of the keys. The second b.jpg record holds another face and would show up in the result
  // if the search went on after the first match.
  const std::string text =
      R"([{"file":"a.jpg","faces":[]},{"faces":[[0.1,0.2,0.3,0.4,5.5,-3,0.25],[0.5,0.5,0.1,0.1,-999,-999,-2]],)"
      R"("file":"b.jpg"},{"file":"b.jpg","faces":[[0,0,1,1,0,0,0]]}])";
  std::optional<JsonValue> report = readJson(text);
  ASSERT_TRUE(report);
  std::vector<FaceEntry> faces;
  std::string error;
  ASSERT_TRUE(facesOfRecord(*report, "b.jpg", faces, error)) << error;
  const std::vector<FaceEntry> expected = {{0.1, 0.2, 0.3, 0.4, 5.5, -3, 0.25}, {0.5, 0.5, 0.1, 0.1, -999, -999, -2}};
  EXPECT_EQ(faces, expected);  // the first record of that name
  // The vector still holds the two faces of b.jpg here, so an empty result also proves that the
  // call replaces earlier contents instead of adding to them.
  ASSERT_TRUE(facesOfRecord(*report, "a.jpg", faces, error));
  EXPECT_TRUE(faces.empty());

  // In order: a name that is not in the report, a top level that is an object instead of an array,
  // a face with too few numbers, a face with a string among its values, and a record without
  // faces.
  const struct {
    const char* text;
    const char* name;
  } refused[] = {
      {R"([{"file":"a.jpg","faces":[]}])", "c.jpg"},
      {R"({"file":"a.jpg","faces":[]})", "a.jpg"},
      {R"([{"file":"a.jpg","faces":[[1,2,3]]}])", "a.jpg"},
      {R"([{"file":"a.jpg","faces":[[1,2,3,4,5,"x"]]}])", "a.jpg"},
      {R"([{"file":"a.jpg"}])", "a.jpg"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    std::optional<JsonValue> doc = readJson(r.text);
    // These texts are valid JSON and must parse, so that the refusal below comes from the lookup
    // and not from the reader.
    ASSERT_TRUE(doc);
    EXPECT_FALSE(facesOfRecord(*doc, r.name, faces, error));
    EXPECT_FALSE(error.empty());
  }
  // A null is turned down by the reader itself, so facesOfRecord does not get to see this report.
  EXPECT_FALSE(readJson(R"([{"file":"a.jpg","faces":null}])"));
}

// ---- the overlay, end to end on generated clips ----

// The mask of slot s in cell coordinates: bottom half on even slots, right
// half on odd ones, so a frame showing another slot's mask is caught.
bool maskedInCell(int64_t slot, double fx, double fy) { return slot % 2 == 0 ? fy >= 0.5 : fx >= 0.5; }

// A segment folder for the clip made by the sheet writer itself: one slot
// per frame at 10 a second (frames at i / 10 s).
void writeFolder(const std::string& folder, const SegmentGeometry& g, int64_t slots) {
  fs::create_directories(folder);
  MaskSheetWriter w = makeMaskSheetWriter(folder, g.tw, g.th, g.cols, g.rows, 10);
  // One row-major buffer of a cell's size, filled anew for each slot. Sampling at pixel centres,
  // (x + 0.5) / tw, keeps a sample off the 0.5 border when the cell size is even.
  std::vector<uint8_t> mask(static_cast<size_t>(g.tw) * g.th);
  for (int64_t s = 0; s < slots; ++s) {
    for (int y = 0; y < g.th; ++y) {
      for (int x = 0; x < g.tw; ++x)
        mask[static_cast<size_t>(y) * g.tw + x] = maskedInCell(s, (x + 0.5) / g.tw, (y + 0.5) / g.th) ? 255 : 0;
    }
    // Masks are placed by time in seconds, not by index: slot 3 goes in at 0.3 s. A failed ASSERT
    // leaves just this helper and the calling test runs on; gtest allows these macros here because
    // the function returns void.
    ASSERT_TRUE(placeMask(w, mask.data(), static_cast<double>(s) / 10));
  }
  // The flush comes after the last mask and before the sheet names and the slot count are read, so
  // the description below is built from the writer's final state.
  ASSERT_TRUE(flushSheet(w));
  std::string sheets;
  // The first name gets a plain opening quote and later ones a comma before it, so two sheets give
  // "a","b" with no trailing comma, which JSON would not accept.
  for (const std::string& name : w.sheetNames) sheets += (sheets.empty() ? "\"" : ",\"") + name + "\"";
  // The count comes from the writer, not from the slots argument, so the description matches what
  // was placed. The n field must stay followed by another field: the bad-input test replaces its
  // value by searching for the next comma.
  const std::string meta = "{\"v\":1,\"fps\":10,\"n\":" + std::to_string(w.slotCount) +
                           ",\"tw\":" + std::to_string(g.tw) + ",\"th\":" + std::to_string(g.th) +
                           ",\"cols\":" + std::to_string(g.cols) + ",\"rows\":" + std::to_string(g.rows) +
                           ",\"sheets\":[" + sheets + "],\"w\":" + std::to_string(g.w) +
                           ",\"h\":" + std::to_string(g.h) + "}";
  std::string error;
  ASSERT_TRUE(writeWholeFile(folder + "/meta.json", meta, error)) << error;
}

// times and frames run in parallel: entry i of both belongs to the same decoded frame. A clip that
// cannot be opened leaves both empty and the duration 0, which the callers catch by checking the
// frame count.
struct DecodedClip {
  std::vector<double> times;
  std::vector<FrameImage> frames;  // upright
  double duration = 0;
};

DecodedClip decodeUpright(const std::string& path) {
  DecodedClip clip;
  std::unique_ptr<VideoReader> reader = openVideo(path);
  if (!reader) return clip;
  clip.duration = reader->track().duration;
  double t = 0;
  FrameImage frame;
  while (reader->nextFrame(t)) {
    // A frame without pixels is skipped before its time is stored; storing the time first would
    // shift the two lists against each other.
    if (!reader->framePixels(frame)) continue;
    clip.times.push_back(t);
    clip.frames.emplace_back();
    makeUprightFrame(frame, reader->track().preferredTransform, clip.frames.back());
  }
  return clip;
}

// The geometry takes in the track's transform as well as its stored size, so the turned clip gets
// sheets for its upright shape although its stored frames equal those of the plain clip.
std::optional<SegmentGeometry> geometryOf(const std::string& clip) {
  std::unique_ptr<VideoReader> reader = openVideo(clip);
  if (!reader) return std::nullopt;
  return computeGeometry(reader->track().naturalWidth, reader->track().naturalHeight,
                         reader->track().preferredTransform);
}

// A still picture with a white band along the stored left edge, so the
// turned clip's frames differ from the plain clip's; 10 frames at 10 a second.
const char* kBandClip =
    "-f lavfi -i color=c=0x806040:size=160x120:rate=10,drawbox=x=0:y=0:w=40:h=120:color=white:t=fill "
    "-frames:v 10 -c:v libx264 -pix_fmt yuv444p -qp 0";

std::string turnedBandClip() {
  const std::string plain = test::makeVideo("band.mp4", kBandClip);
  if (plain.empty()) return "";
  // The stream is copied and not encoded again, so the stored pixels stay the same and only the
  // rotation tag differs. An empty path means that the clip could not be made, and callers assert
  // on that.
  return test::makeVideo("band_turned.mp4", "-i " + plain + " -c copy -metadata:s:v:0 rotate=90");
}

TEST(PreviewOverlay, TintInsideEachSlotsMaskNoneOutsideFramesAndTimesKept) {
  const std::string clips[] = {test::makeVideo("band.mp4", kBandClip), turnedBandClip()};
  for (const std::string& clip : clips) {
    SCOPED_TRACE(clip);
    ASSERT_FALSE(clip.empty());
    std::optional<SegmentGeometry> g = geometryOf(clip);
    ASSERT_TRUE(g);
    const std::string dir = test::makeScratchDir("preview-overlay-" + fs::path(clip).stem().string());
    // Ten slots at 10 a second for ten frames at 10 a second, so frame i has to show the mask of
    // slot i.
    writeFolder(dir + "/masks", *g, 10);
    const std::string out = dir + "/overlay.mp4";
    test::ToolRun run = test::runPreview({clip, dir + "/masks", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // Source and overlay go through the same decoder and the same turning, so what differs between
    // them is the tint and the loss from encoding.
    const DecodedClip source = decodeUpright(clip), overlay = decodeUpright(out);
    ASSERT_EQ(source.frames.size(), 10u);
    ASSERT_EQ(overlay.frames.size(), source.frames.size());
    EXPECT_NEAR(overlay.duration, 1.0, 1e-3);
    for (size_t i = 0; i < overlay.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_NEAR(overlay.times[i], source.times[i], 1e-4);
      const FrameImage& a = source.frames[i];
      const FrameImage& b = overlay.frames[i];
      ASSERT_EQ(b.width, g->w);  // upright, as the sheets
      ASSERT_EQ(b.height, g->h);
      ASSERT_EQ(a.width, b.width);
      // Mean error per channel inside and outside the mask, 6 pixels away from
      // its edge (4:2:0 colour and the scaled mask soften the edge itself).
      double inside[3] = {}, outside[3] = {};
      int64_t nInside = 0, nOutside = 0;
      for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
          const double fx = (x + 0.5) / b.width, fy = (y + 0.5) / b.height;
          // The mask's border is horizontal on even frames and vertical on odd ones. On a picture
          // 120 rows high an even frame skips rows 54 to 65, whose centres lie less than 6 pixels
          // from the middle.
          const bool edge = i % 2 == 0 ? std::fabs(fy - 0.5) * b.height < 6 : std::fabs(fx - 0.5) * b.width < 6;
          if (edge) continue;
          const bool in = maskedInCell(static_cast<int64_t>(i), fx, fy);
          const uint8_t* pa = a.bgra.data() + 4 * (static_cast<size_t>(y) * a.width + x);
          const uint8_t* pb = b.bgra.data() + 4 * (static_cast<size_t>(y) * b.width + x);
          for (int c = 0; c < 3; ++c) {
            // The tint is stored red first and the frame blue first, so the index is turned round:
            // channel 0, blue, takes kTintRgb[2].
            const double tint = kTintRgb[2 - c];
            // The expected value starts from the decoded source pixel, so the white band and the
            // flat colour need no separate cases. A source blue of 64 with the tint's blue of 80
            // gives 64 + 0.5 * 16 = 72; outside the mask the pixel must stay as it was.
            const double expected = in ? pa[c] + kTintOpacity * (tint - pa[c]) : pa[c];
            (in ? inside : outside)[c] += std::fabs(pb[c] - expected);
          }
          ++(in ? nInside : nOutside);
        }
      }
      // Enough pixels on both sides make the means below meaningful and rule out a division by
      // zero.
      ASSERT_GT(nInside, 1000);
      ASSERT_GT(nOutside, 1000);
      for (int c = 0; c < 3; ++c) {
        // A limit of 4 levels leaves room for encoding loss but not for a wrong mask. On the
        // clip's flat colour the tint moves green by about 0.5 * (230 - 96) = 67, and a
        // neighbouring slot's mask would miss half of the expected area.
        EXPECT_LT(inside[c] / nInside, 4.0) << "channel " << c << " inside the mask";
        EXPECT_LT(outside[c] / nOutside, 4.0) << "channel " << c << " outside the mask";
      }
    }
  }
}

// ---- bad input ----

std::vector<std::string> entriesOf(const std::string& dir) {
  // Sorted because a directory iterator gives its entries in no fixed order. Subfolders and stray
  // temporary files are listed too, so the checks built on this notice leftovers of any name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PreviewTool, BadInputGivesOneLineAStatusAndNoOutputFile) {
  const std::string clip = test::makeVideo("band.mp4", kBandClip);
  const std::string turned = turnedBandClip();
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(turned.empty());
  // The good folders are made for the plain clip's geometry. The turned clip is then the video
  // whose size does not fit them.
  std::optional<SegmentGeometry> g = geometryOf(clip);
  ASSERT_TRUE(g);
  const std::string dir = test::makeScratchDir("preview-tool-bad-input");
  writeFolder(dir + "/masks", *g, 10);
  writeFolder(dir + "/long", *g, 40);  // made for a 4 s clip of this size
  fs::create_directories(dir + "/empty");
  fs::create_directories(dir + "/broken");
  std::ofstream(dir + "/broken/meta.json") << "{\"v\":1,";
  fs::create_directories(dir + "/no-sheet");
  // A valid description whose sheet does not exist, so the tool gets past meta.json and has to
  // name the sheet in its message.
  fs::copy_file(dir + "/masks/meta.json", dir + "/no-sheet/meta.json");
  fs::create_directories(dir + "/bad-sheet");
  fs::copy_file(dir + "/masks/meta.json", dir + "/bad-sheet/meta.json");
  std::ofstream(dir + "/bad-sheet/m000.png") << "not a picture";
  // A generated picture and reports, so no network runs here.
  const std::string photo = dir + "/grey.png";
  const Image grey = greyImage(40, 30);
  std::string png, error;
  ASSERT_TRUE(encodeRgbPng(grey.rgb.data(), grey.width, grey.height, png, error));
  ASSERT_TRUE(writeWholeFile(photo, png, error));
  std::ofstream(dir + "/report.json") << R"([{"file":"other.jpg","faces":[]}])";
  // Faces are looked up by the picture's file name without its folder: this report fits grey.png,
  // while the one above names another file and serves the case of a missing record.
  std::ofstream(dir + "/grey.json") << R"([{"file":"grey.png","faces":[[0.1,0.1,0.5,0.5,1,2,0.3]]}])";
  std::ofstream(dir + "/words.txt") << "plain text";
  // Inputs that are not files to read whole: a FIFO without a writer (read,
  // it would wait forever), a device without end, and counts at the limit.
  fs::create_directories(dir + "/fifo");
  ASSERT_EQ(::mkfifo((dir + "/fifo/meta.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/report.fifo").c_str(), 0600), 0);
  fs::create_directories(dir + "/endless");
  fs::create_symlink("/dev/zero", dir + "/endless/meta.json");
  fs::create_directories(dir + "/endless-sheet");
  fs::copy_file(dir + "/masks/meta.json", dir + "/endless-sheet/meta.json");
  fs::create_symlink("/dev/zero", dir + "/endless-sheet/m000.png");
  fs::create_directories(dir + "/huge-n");
  {
    std::string meta = test::readFileBytes(dir + "/masks/meta.json");
    const size_t n = meta.find("\"n\":");
    ASSERT_NE(n, std::string::npos);
    // Only the digits between the key and the next comma change, so the huge count is the sole
    // thing wrong with the file. The value is 2^63 - 1, the largest signed 64-bit number, where
    // adding to it or multiplying it would overflow.
    meta.replace(n, meta.find(',', n) - n, "\"n\":9223372036854775807");
    std::ofstream(dir + "/huge-n/meta.json") << meta;
  }
  fs::create_directories(dir + "/out");
  // A folder with the right ending gets past the check of the output's name, so the failure comes
  // from the write and gives status 4 instead of 2.
  fs::create_directories(dir + "/folder.png");

  // Status 2 stands for a wrong call, 3 for an input that cannot be used and 4 for an output that
  // cannot be written. The start of the message is matched as a prefix, which leaves the details
  // after it free.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string start;  // the line starts so
  } cases[] = {
      {"no arguments", {}, 2, "dùng: zentro-preview"},
      {"two arguments", {clip, dir + "/masks"}, 2, "dùng: zentro-preview"},
      {"missing video", {dir + "/missing.mp4", dir + "/masks", dir + "/out/x.mp4"}, 3, "không đọc được video"},
      {"not a video", {dir + "/words.txt", dir + "/masks", dir + "/out/x.mp4"}, 3, "không đọc được video"},
      {"folder without meta.json", {clip, dir + "/empty", dir + "/out/x.mp4"}, 3, dir + "/empty/meta.json"},
      {"broken meta.json", {clip, dir + "/broken", dir + "/out/x.mp4"}, 3, dir + "/broken/meta.json"},
      {"meta.json of another size", {turned, dir + "/masks", dir + "/out/x.mp4"}, 3, dir + "/masks/meta.json"},
      {"meta.json of a longer video", {clip, dir + "/long", dir + "/out/x.mp4"}, 3, dir + "/long/meta.json"},
      {"missing sheet", {clip, dir + "/no-sheet", dir + "/out/x.mp4"}, 3, dir + "/no-sheet/m000.png"},
      {"sheet not a PNG", {clip, dir + "/bad-sheet", dir + "/out/x.mp4"}, 3, dir + "/bad-sheet/m000.png"},
      {"meta.json a FIFO", {clip, dir + "/fifo", dir + "/out/x.mp4"}, 3, dir + "/fifo/meta.json"},
      {"meta.json a device", {clip, dir + "/endless", dir + "/out/x.mp4"}, 3, dir + "/endless/meta.json"},
      {"sheet a device", {clip, dir + "/endless-sheet", dir + "/out/x.mp4"}, 3, dir + "/endless-sheet/m000.png"},
      {"n at the 64-bit limit", {clip, dir + "/huge-n", dir + "/out/x.mp4"}, 3, dir + "/huge-n/meta.json"},
      {"output folder missing",
       {clip, dir + "/masks", dir + "/nowhere/x.mp4"},
       4,
       "không ghi được " + dir + "/nowhere/x.mp4: " + dir + "/nowhere: No such file or directory"},
      {"output not .mp4", {clip, dir + "/masks", dir + "/out/x.png"}, 2, "tên tệp ra phải có đuôi .mp4: "},
      {"output the video itself", {clip, dir + "/masks", clip}, 2, "tệp ra là một tệp vào: " + clip},
      {"faces: missing image", {"--faces", dir + "/missing.jpg", dir + "/out/x.png"}, 3, "không đọc được ảnh"},
      {"faces: image not in the report",
       {"--faces", photo, dir + "/out/x.png", dir + "/report.json"},
       3,
       dir + "/report.json"},
      {"faces: report not JSON", {"--faces", photo, dir + "/out/x.png", dir + "/words.txt"}, 3, dir + "/words.txt"},
      {"faces: missing report",
       {"--faces", photo, dir + "/out/x.png", dir + "/none.json"},
       3,
       "không đọc được báo cáo"},
      {"faces: report a FIFO",
       {"--faces", photo, dir + "/out/x.png", dir + "/report.fifo"},
       3,
       "không đọc được báo cáo: " + dir + "/report.fifo"},
      {"faces: report a device", {"--faces", photo, dir + "/out/x.png", "/dev/zero"}, 3, "không đọc được báo cáo"},
      {"faces: output folder missing",
       {"--faces", photo, dir + "/nowhere/x.png", dir + "/grey.json"},
       4,
       "không ghi được " + dir + "/nowhere/x.png: " + dir + "/nowhere: No such file or directory"},
      {"faces: output not .png", {"--faces", photo, dir + "/out/x.jpg"}, 2, "tên tệp ra phải có đuôi .png: "},
      {"faces: output a folder",
       {"--faces", photo, dir + "/folder.png", dir + "/grey.json"},
       4,
       "không ghi được " + dir + "/folder.png: Is a directory"},
      {"faces: output a folder, written with a slash",
       {"--faces", photo, dir + "/out/", dir + "/grey.json"},
       4,
       "không ghi được " + dir + "/out/: Is a directory"},
      {"faces: output inside a file",
       {"--faces", photo, dir + "/words.txt/x.png", dir + "/grey.json"},
       4,
       "không ghi được " + dir + "/words.txt/x.png: " + dir + "/words.txt: Not a directory"},
      {"faces: output the image itself", {"--faces", photo, photo, dir + "/grey.json"}, 2, "tệp ra là một tệp vào: "},
      {"faces: too many arguments",
       {"--faces", photo, dir + "/out/x.png", dir + "/report.json", "x"},
       2,
       "dùng: zentro-preview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ToolRun run = test::runPreview(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(run.err.rfind(c.start, 0), 0u) << run.err;
    // This must stop an empty message before the next check. There find would give npos and size()
    // - 1 would wrap round to the same value, so silence would pass as one line.
    ASSERT_FALSE(run.err.empty());
    // The first newline has to be the last character, which allows neither a second line nor a
    // missing line end.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_TRUE(run.out.empty());
    // The folder is shared by the whole table and checked after each run, so a half-written or
    // temporary file is caught at the case that left it.
    EXPECT_TRUE(entriesOf(dir + "/out").empty()) << "nothing left in the output folder";
  }
  // --help and --version: on standard output, status 0.
  test::ToolRun help = test::runPreview({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: zentro-preview <video> <segment folder> <out.mp4>\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  test::ToolRun version = test::runPreview({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("zentro-preview ", 0), 0u) << version.out;
  // The same inputs, rightly given, are accepted.
  EXPECT_EQ(test::runPreview({"--faces", photo, dir + "/out/x.png", dir + "/grey.json"}).status, 0);
  EXPECT_EQ(test::runPreview({clip, dir + "/masks", dir + "/out/x.mp4"}).status, 0);
  // The exact list shows that both outputs were written and that a successful run, too, leaves no
  // temporary file beside them.
  EXPECT_EQ(entriesOf(dir + "/out"), (std::vector<std::string>{"x.mp4", "x.png"}));
}

// ---- real media ----

int64_t probeNumber(const std::string& file, const std::string& entry) {
  // With -count_frames ffprobe decodes the stream and reports the frames it really read, not a
  // count from the header. The output options strip section names and keys, so what is left is the
  // bare value.
  const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries " + entry +
                              " -of default=noprint_wrappers=1:nokey=1 '" + file + "'";
  const PipeStreamPtr p{popen(command.c_str(), "r")};
  if (!p) return -1;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p.get()) != nullptr;
  // Thousandths let whole counts and fractional seconds be compared as integers: 65 becomes 65000
  // and 13.0 becomes 13000. No output gives -1, and text that is not a number gives 0, so neither
  // can match an expected value.
  return read ? std::llround(std::strtod(line, nullptr) * 1000) : -1;  // thousandths
}

TEST(PreviewMedia, SquatsOverlayHasEveryFrameAndTheLength) {
  const std::string video = test::mediaDir() + "/video/pose_squats.mp4";
  ZENTRO_REQUIRE_MEDIA(video);
  const std::string dir = test::makeScratchDir("preview-media-squats");
  test::ToolRun segment = test::runTool({"--segment", video, dir + "/masks"});
  ASSERT_EQ(segment.status, 0) << segment.err;
  const std::string out = dir + "/overlay.mp4";  // left for a person to look at
  test::ToolRun run = test::runPreview({video, dir + "/masks", out});
  ASSERT_EQ(run.status, 0) << run.err;
  // The values are in thousandths: 65 frames over 13 seconds at 720 x 1280. A dropped or repeated
  // frame changes the first number, and a wrong length of half a millisecond or more the second.
  EXPECT_EQ(probeNumber(out, "stream=nb_read_frames"), 65'000);
  EXPECT_EQ(probeNumber(out, "format=duration"), 13'000);
  EXPECT_EQ(probeNumber(out, "stream=width"), 720'000);
  EXPECT_EQ(probeNumber(out, "stream=height"), 1280'000);
}

TEST(PreviewMedia, TwoPeoplePhotoGetsBothFacesDrawnFromTheReportOrAFreshAnalysis) {
  const std::string photo = test::mediaDir() + "/photos/two_people.jpg";
  ZENTRO_REQUIRE_MEDIA(photo);
  const std::string dir = test::makeScratchDir("preview-media-two-people");
  test::ToolRun report = test::runTool({"--lips", photo});
  ASSERT_EQ(report.status, 0);
  std::ofstream(dir + "/report.json") << report.out;
  // The same photo is drawn twice, first from the saved report and then, without a report
  // argument, from the preview's own analysis.
  test::ToolRun fromReport = test::runPreview({"--faces", photo, dir + "/from-report.png", dir + "/report.json"});
  ASSERT_EQ(fromReport.status, 0) << fromReport.err;
  test::ToolRun fresh = test::runPreview({"--faces", photo, dir + "/fresh.png"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  // Equal bytes mean that the numbers written to the report are precise enough to place the same
  // pixels as the fresh analysis.
  EXPECT_EQ(test::readFileBytes(dir + "/fresh.png"), test::readFileBytes(dir + "/from-report.png"));

  std::optional<Image> drawn = decodeImageFile(dir + "/from-report.png");
  ASSERT_TRUE(drawn);
  std::optional<JsonValue> doc = readJson(report.out);
  ASSERT_TRUE(doc);
  std::vector<FaceEntry> faces;
  std::string error;
  ASSERT_TRUE(facesOfRecord(*doc, "two_people.jpg", faces, error)) << error;
  ASSERT_EQ(faces.size(), 2u);
  for (const FaceEntry& f : faces) {
    // The left edge is rounded to the nearest column, because the colour is probed at that single
    // pixel. Half the face's height down keeps the probe away from the corners and from a label
    // above or below the box.
    const int left = static_cast<int>(std::lround(f.left * drawn->width));
    const int midY = static_cast<int>((f.top + f.height / 2) * drawn->height);
    EXPECT_TRUE(isColour(*drawn, left, midY, kFaceRgb)) << "left edge of the box at " << left << ", " << midY;
  }
}

}  // namespace
}  // namespace zentro
