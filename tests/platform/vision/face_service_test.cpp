// The real face services on real photos: the faces of every photo listed in
// tests/media/faces.tsv (count and hand-drawn boxes), each model on its own,
// EXIF orientations, mirror images (yaw, pitch, box), the open mouth, and the
// tool's quiet standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "face_report/face_report.h"
#include "platform/vision/face_finder.h"
#include "platform/image/image.h"
#include "platform/vision/vision.h"
#include "tests/support/tool.h"

namespace zentro {
namespace {

// The services give yaw and pitch in radians, so tests multiply their bounds in degrees by this
// before comparing.
constexpr double kDeg = 3.141592653589793 / 180;

// A box in top-left coordinates, fractions of the image.
struct Box {
  // The zero defaults matter to iou, which gives 0 for a box without area.
  double left = 0, top = 0, width = 0, height = 0;
};

// Rect has its origin at the bottom left with y going up, so the top edge is 1 minus the upper y.
// A Rect with y 0.6 and height 0.3 ends at 0.9 and gets top 0.1.
Box topLeft(const Rect& r) { return {r.x, 1 - r.y - r.height, r.width, r.height}; }

// Shared area divided by the area of the union. Two 0.4 x 0.4 boxes shifted by 0.2 sideways share
// 0.08 of a union of 0.24, so half a box of shift gives 0.33 and already fails the 0.5 bound the
// tests use.
double iou(const Box& a, const Box& b) {
  const double iw = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
  const double ih = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
  // Both sides must be positive before they are multiplied: boxes apart in both directions would
  // otherwise give a positive product. It also keeps two boxes without area from dividing by zero.
  if (iw <= 0 || ih <= 0) return 0;
  return iw * ih / (a.width * a.height + b.width * b.height - iw * ih);
}

// Prints in the same order as the box column of faces.tsv, so a box in a failure message can be
// compared with the listed one directly.
std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.left << "," << b.top << "," << b.width << "," << b.height;
}

// One row of faces.tsv. The meaning of faces depends on atLeast: an exact count, or a lower bound
// when the flag is set.
struct PhotoFacts {
  std::string path;  // full path
  std::string name;  // as listed
  int faces = 0;
  bool atLeast = false;
  // Empty when the column holds "-"; tests that need a box to compare with check the size first.
  std::vector<Box> boxes;
  bool mirror = false;
};

// Columns are separated by tabs: source directory, name, count, boxes, mirror flag. If the file
// can't be opened the loop ends at once and the list is empty, which ManifestPhotosHaveTheirFaces
// catches with its first assertion.
std::vector<PhotoFacts> readManifest() {
  std::vector<PhotoFacts> rows;
  std::ifstream in(std::string(ZENTRO_SOURCE_DIR) + "/tests/media/faces.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream split(line);
    // An empty field after the last tab yields no column, so the mirror flag must be written out;
    // a row that ends in a tab after the boxes counts as short.
    for (std::string col; std::getline(split, col, '\t');) cols.push_back(col);
    // A short row fails the running test but is skipped, so the indexing below stays in range and
    // the remaining rows are still read.
    if (cols.size() < 5) {
      ADD_FAILURE() << "faces.tsv: short row: " << line;
      continue;
    }
    PhotoFacts row;
    row.name = cols[1];
    // Only the exact word "debian" picks the Debian directory; any other word in the first column
    // means the project's own media.
    row.path = (cols[0] == "debian" ? test::debianMediaDir() : test::mediaDir()) + "/" + cols[1];
    row.atLeast = cols[2].back() == '+';
    // std::stoi stops at the first character that is not a digit, so "12+" gives 12 here while the
    // line above has turned the plus into atLeast.
    row.faces = std::stoi(cols[2]);
    if (cols[3] != "-") {
      std::stringstream boxes(cols[3]);
      // Boxes are separated by semicolons and their four numbers by commas, as in
      // "0.1,0.2,0.3,0.4;0.5,0.2,0.1,0.2" for two faces.
      for (std::string text; std::getline(boxes, text, ';');) {
        Box b;
        if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &b.left, &b.top, &b.width, &b.height) != 4) {
          ADD_FAILURE() << "faces.tsv: bad box " << text;
        }
        row.boxes.push_back(b);
      }
    }
    row.mirror = cols[4] == "1";
    rows.push_back(row);
  }
  return rows;
}

const std::vector<PhotoFacts>& manifest() {
  // Read on the first call and kept until the program ends, so the references photo() returns stay
  // valid. Bad rows are reported in whichever test happens to call first.
  static const std::vector<PhotoFacts> rows = readManifest();
  return rows;
}

// Finds a row by its name as listed, including any subdirectory. An unknown name records a failure
// and returns an empty row, so the caller keeps running with an empty path and no boxes.
const PhotoFacts& photo(const std::string& name) {
  for (const PhotoFacts& row : manifest()) {
    if (row.name == name) return row;
  }
  static const PhotoFacts missing;
  ADD_FAILURE() << name << " is not in faces.tsv";
  return missing;
}

Image mirrored(const Image& image) {
  // The copy supplies width, height and buffer size. Reading from image while writing to out keeps
  // the second half of a row from picking up pixels already swapped.
  Image out = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Columns swap ends while the three channels keep their order: in a row 4 pixels wide, x 0
        // takes column 3 and x 1 takes column 2. The cast makes the index a size_t before the
        // multiplication.
        out.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + c] =
            image.rgb[(static_cast<size_t>(y) * image.width + (image.width - 1 - x)) * 3 + c];
      }
    }
  }
  return out;
}

// The first two values use the same faceRectangles request and differ only in its boxesOnly flag;
// landmarks uses the other request.
enum class Ask { rectangles, boxesOnly, landmarks };

// The confident faces (as the face report keeps them) of one request.
std::vector<FaceObservation> confidentFaces(VisionService& vision, const Image& image, Ask ask) {
  ImageRequests requests;
  // Points into requests, so that one loop below can read the results of either request.
  std::optional<std::vector<FaceObservation>>* results;
  if (ask == Ask::landmarks) {
    requests.faceLandmarks.emplace();
    results = &requests.faceLandmarks->results;
  } else {
    requests.faceRectangles.emplace();
    requests.faceRectangles->boxesOnly = ask == Ask::boxesOnly;
    results = &requests.faceRectangles->results;
  }
  // An EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
  // After a failure the check for missing results below still protects the dereference.
  EXPECT_TRUE(vision.performRequests(image, requests));
  std::vector<FaceObservation> faces;
  if (!results->has_value()) {
    ADD_FAILURE() << "no results";
    return faces;
  }
  for (const FaceObservation& face : **results) {
    // The bound is strict: a face with a confidence of exactly 0.5 is dropped.
    if (face.confidence > 0.5f) faces.push_back(face);
  }
  return faces;
}

// A failed decode is recorded with its path and an empty Image is returned, so the caller goes on;
// ImagesWithoutPixelsFailAndFindNothing shows that the service refuses such an image.
Image decodeOrFail(const std::string& path) {
  std::optional<Image> image = decodeImageFile(path);
  EXPECT_TRUE(image) << path;
  return image ? *image : Image{};
}

// Looks at one file from each of the two directories readManifest chooses between. The do/while
// (0) makes the two checks a single statement, so the macro can be used like a function call.
#define REQUIRE_FACE_MEDIA()                                           \
  do {                                                                 \
    ZENTRO_REQUIRE_MEDIA(test::mediaDir() + "/photos/obama.jpg");      \
    ZENTRO_REQUIRE_MEDIA(test::debianMediaDir() + "/basketball1.png"); \
  } while (0)

TEST(FaceServiceMedia, ManifestPhotosHaveTheirFaces) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  ASSERT_FALSE(manifest().empty());
  for (const PhotoFacts& row : manifest()) {
    SCOPED_TRACE(row.name);
    const Image image = decodeOrFail(row.path);
    // Each photo goes through all three requests, which must agree on the count and on the
    // hand-drawn boxes.
    for (Ask ask : {Ask::rectangles, Ask::boxesOnly, Ask::landmarks}) {
      SCOPED_TRACE(ask == Ask::rectangles ? "rectangles" : ask == Ask::boxesOnly ? "boxes only" : "landmarks");
      const std::vector<FaceObservation> faces = confidentFaces(*vision, image, ask);
      if (row.atLeast) {
        EXPECT_GE(static_cast<int>(faces.size()), row.faces);
      } else {
        EXPECT_EQ(static_cast<int>(faces.size()), row.faces);
      }
      for (const Box& expected : row.boxes) {
        double best = 0;
        // Each hand-drawn box takes its best match independently, so two of them could share one
        // face; the count above guards against that. With no faces best stays 0 and the check
        // fails.
        for (const FaceObservation& face : faces) best = std::max(best, iou(topLeft(face.boundingBox), expected));
        EXPECT_GE(best, 0.5) << "hand-drawn box " << expected;
      }
      for (const FaceObservation& face : faces) {
        const Rect& r = face.boundingBox;
        EXPECT_LE(face.confidence, 1.0f);
        // No tolerance: a box must already be cut to the image, even for a face at its edge.
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= 1 && r.y + r.height <= 1)
            << topLeft(r);
        // Comparing the two booleans checks both directions: the angles must be there for the
        // other two requests and must be absent for boxes only.
        EXPECT_EQ(face.yaw.has_value(), ask != Ask::boxesOnly);
        EXPECT_EQ(face.pitch.has_value(), ask != Ask::boxesOnly);
        EXPECT_EQ(face.landmarks.has_value(), ask == Ask::landmarks);
        if (ask == Ask::landmarks) {
          ASSERT_TRUE(face.landmarks->innerLips);
          EXPECT_EQ(face.landmarks->innerLips->normalizedPoints.size(), 20u);
          // The mouth lies in the lower half of the face box.
          for (const Point& p : face.landmarks->innerLips->normalizedPoints) {
            // Points are relative to the face box and y goes up, so the lower half is y below 0.5.
            EXPECT_TRUE(p.x > 0 && p.x < 1 && p.y > 0 && p.y < 0.5) << p.x << "," << p.y;
          }
        }
      }
    }
  }
}

// Calls the detectors and the mesh directly, without the service's search around them, so a
// failure here points to a model or its input and output handling.
TEST(FaceServiceMedia, EachModelFindsAHandDrawnFace) {
  REQUIRE_FACE_MEDIA();
  FaceModelsResult loaded = loadFaceModels(1);
  ASSERT_TRUE(loaded.models) << loaded.error;
  // Refers into loaded, which must outlive every use of the models below.
  FaceModels& models = *loaded.models;

  // The detectors alone on the whole image, letterboxed.
  const struct {
    FaceDetector* detector;
    const char* photo;
  } detectors[] = {{&models.fullRange, "photos/obama.jpg"}, {&models.shortRange, "orientation/hopper.jpg"}};
  for (const auto& c : detectors) {
    SCOPED_TRACE(c.photo);
    const PhotoFacts& row = photo(c.photo);
    ASSERT_EQ(row.boxes.size(), 1u);
    const Image image = decodeOrFail(row.path);
    FaceImage faceImage = makeFaceImage(image);
    std::vector<FaceDetection> found;
    ASSERT_TRUE(detectInWindow(*c.detector, faceImage, letterboxWindow(image.width, image.height), 0.5f, found));
    // The detector's raw hits may overlap on one face, so the count of one is asserted only after
    // this step.
    found = suppressFaceOverlaps(found, 0.3f);
    ASSERT_EQ(found.size(), 1u);
    const FaceDetection& d = found[0];
    // Detections are in pixels with y going down, so dividing by the image size is enough and
    // topLeft must not be applied.
    const Box box{d.left / image.width, d.top / image.height, (d.right - d.left) / image.width,
                  (d.bottom - d.top) / image.height};
    EXPECT_GE(iou(box, row.boxes[0]), 0.5) << box;
  }

  // The mesh alone on a crop around each hand-drawn box: twice its longer
  // side, upright.
  for (const PhotoFacts& row : manifest()) {
    // With exactly one face and one box there is no doubt which face the crop belongs to.
    if (row.boxes.size() != 1 || row.faces != 1) continue;
    SCOPED_TRACE(row.name);
    const Image image = decodeOrFail(row.path);
    FaceImage faceImage = makeFaceImage(image);
    const Box& hand = row.boxes[0];
    FaceCrop crop;
    crop.centerX = (hand.left + hand.width / 2) * image.width;
    crop.centerY = (hand.top + hand.height / 2) * image.height;
    // The longer side is chosen in pixels, not in fractions. A box of 0.2 x 0.3 in a 1000 x 800
    // image measures 200 x 240 pixels and gives a side of 480.
    crop.side = 2 * std::max(hand.width * image.width, hand.height * image.height);
    const std::optional<FaceMesh> mesh = runFaceMesh(*models.mesh, faceImage, crop);
    ASSERT_TRUE(mesh);
    EXPECT_GE(mesh->presence, 0.5f);
    // The box comes from the mesh in pixels of the whole image, not of the crop, so it is scaled
    // like a detection.
    const FaceBox b = meshFaceBox(*mesh);
    const Box box{b.left / image.width, b.top / image.height, (b.right - b.left) / image.width,
                  (b.bottom - b.top) / image.height};
    EXPECT_GE(iou(box, hand), 0.5) << box;
  }
}

// A square cut of the photo around the hand-drawn box, the box spanning
// `fill` of its side; the box in the cut's coordinates comes back in `box`.
Image closeUp(const Image& image, const Box& hand, double fill, Box& box) {
  const double w = hand.width * image.width, h = hand.height * image.height;
  // The longer side of the box decides, and the result is rounded down: 180 x 200 pixels at a fill
  // of 0.9 gives a side of 222. The shorter side then spans less than fill.
  const int side = static_cast<int>(std::max(w, h) / fill);
  // Centres the cut on the box. Near the border of the photo this can be negative or reach past
  // the far edge.
  const int left = static_cast<int>((hand.left * image.width + w / 2) - side / 2.0);
  const int top = static_cast<int>((hand.top * image.height + h / 2) - side / 2.0);
  Image out;
  out.width = out.height = side;
  out.rgb.resize(static_cast<size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Positions outside the photo repeat its nearest edge pixel, so the cut stays square and the
      // face centred.
      const int sx = std::clamp(left + x, 0, image.width - 1), sy = std::clamp(top + y, 0, image.height - 1);
      for (int c = 0; c < 3; ++c) {
        out.rgb[(static_cast<size_t>(y) * side + x) * 3 + c] =
            image.rgb[(static_cast<size_t>(sy) * image.width + sx) * 3 + c];
      }
    }
  }
  // Uses the rounded left, top and side, so the box matches the pixels really copied. A 180 x 200
  // box starting at x 300 with fill 0.9 gives left 279, so it starts at 21 / 222, about 0.095, and
  // is about 0.81 wide.
  box = {(hand.left * image.width - left) / side, (hand.top * image.height - top) / side, w / side, h / side};
  return out;
}

TEST(FaceServiceMedia, FacesFillingTheFrameAreFound) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  // The full-range detector alone loses faces above about 85% of the frame.
  for (const char* name : {"photos/obama.jpg", "astronaut.png"}) {
    const PhotoFacts& row = photo(name);
    ASSERT_EQ(row.boxes.size(), 1u);
    const Image image = decodeOrFail(row.path);
    // 0.7 lies below the limit named above and the other two beyond it, so they need more than the
    // full-range detector.
    for (double fill : {0.7, 0.9, 1.0}) {
      SCOPED_TRACE(row.name + " filling " + std::to_string(fill));
      Box expected;
      const Image cut = closeUp(image, row.boxes[0], fill, expected);
      const std::vector<FaceObservation> faces = confidentFaces(*vision, cut, Ask::rectangles);
      ASSERT_EQ(faces.size(), 1u);
      EXPECT_GE(iou(topLeft(faces[0].boundingBox), expected), 0.5) << topLeft(faces[0].boundingBox);
    }
  }
}

// The rectangle left, top, width, height (pixels, inside the image) of the
// image, resized to outWidth x outHeight.
Image cutAndResize(const Image& image, int left, int top, int width, int height, int outWidth, int outHeight) {
  // Wraps the pixels without copying them. The constructor takes a non-const pointer, hence the
  // cast, but src is only read.
  const cv::Mat src(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.rgb.data()));
  Image out;
  out.width = outWidth;
  out.height = outHeight;
  out.rgb.resize(static_cast<size_t>(outWidth) * outHeight * 3);
  // Wraps out.rgb, which must have its final size by now. cv::resize writes into dst in place
  // because size and type already match; with a mismatch it would allocate new memory and leave
  // out.rgb unfilled.
  cv::Mat dst(outHeight, outWidth, CV_8UC3, out.rgb.data());
  cv::resize(src(cv::Rect(left, top, width, height)), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  return out;
}

// No two boxes of the list with at least 0.6 of the smaller one's area
// inside the other.
void expectNoBoxInsideAnother(const std::vector<FaceObservation>& faces) {
  // Divides by the smaller area instead of the union, which iou would use. A 0.2 x 0.2 box inside
  // a 0.4 x 0.4 one has an iou of only 0.25 but is covered fully, so this catches a box drawn
  // around another.
  for (size_t i = 0; i < faces.size(); ++i) {
    for (size_t j = i + 1; j < faces.size(); ++j) {
      const Box a = topLeft(faces[i].boundingBox), b = topLeft(faces[j].boundingBox);
      const double iw = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
      const double ih = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
      const double covered = iw > 0 && ih > 0 ? iw * ih / std::min(a.width * a.height, b.width * b.height) : 0;
      EXPECT_LT(covered, 0.6) << a << " and " << b;
    }
  }
}

// Cuts of a photo of one person (a small face) where the search finds the
// face twice: the face and a box about twice its size around it, from another
// pass, both passing the detector score and (the first cut) the mesh check.
// The face is reported once, with its own box.
TEST(FaceServiceMedia, OneFaceIsReportedOnce) {
  const std::string path = test::mediaDir() + "/photos/pose.jpg";
  ZENTRO_REQUIRE_MEDIA(path);
  std::unique_ptr<VisionService> vision = makeVisionService();
  const Image image = decodeOrFail(path);
  // The face found in the whole photo is the reference for both cuts, so it must be the only one.
  const std::vector<FaceObservation> whole = confidentFaces(*vision, image, Ask::rectangles);
  ASSERT_EQ(whole.size(), 1u);
  const Box face = topLeft(whole[0].boundingBox);
  // The first cut keeps its pixel size; the second is enlarged by 16/15 in both directions, so the
  // face keeps its proportions.
  const struct {
    int left, top, width, height, outWidth, outHeight;
  } cuts[] = {{26, 130, 600, 450, 600, 450}, {263, 130, 600, 450, 640, 480}};
  for (const auto& c : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(c.left) + "," + std::to_string(c.top));
    const Image cut = cutAndResize(image, c.left, c.top, c.width, c.height, c.outWidth, c.outHeight);
    // Goes from fractions of the photo to pixels, then to fractions of the cut. An edge at pixel
    // 326 lies at (326 - 26) / 600 = 0.5 of the first cut. The output size plays no part, since
    // resizing doesn't change fractions.
    const Box expected{(face.left * image.width - c.left) / c.width, (face.top * image.height - c.top) / c.height,
                       face.width * image.width / c.width, face.height * image.height / c.height};
    for (Ask ask : {Ask::rectangles, Ask::boxesOnly, Ask::landmarks}) {
      SCOPED_TRACE(ask == Ask::rectangles ? "rectangles" : ask == Ask::boxesOnly ? "boxes only" : "landmarks");
      const std::vector<FaceObservation> faces = confidentFaces(*vision, cut, ask);
      // Runs before the count check, so a face reported twice shows both boxes in the failure.
      expectNoBoxInsideAnother(faces);
      EXPECT_EQ(faces.size(), 1u);
      // Skips only this request; an ASSERT would end the test before the remaining requests and
      // cuts.
      if (faces.size() != 1) continue;
      EXPECT_GE(iou(topLeft(faces[0].boundingBox), expected), 0.5) << topLeft(faces[0].boundingBox);
    }
  }
}

TEST(FaceServiceMedia, ExifOrientationsGiveTheUprightBox) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  const std::string dir = test::mediaDir() + "/orientation/";
  const std::vector<FaceObservation> upright =
      confidentFaces(*vision, decodeOrFail(dir + "hopper.jpg"), Ask::rectangles);
  ASSERT_EQ(upright.size(), 1u);
  const Box want = topLeft(upright[0].boundingBox);
  // EXIF orientation 1 is the upright case, so 2 to 8 cover every other flip and turn. Boxes can
  // agree with the upright photo only if decoding has already applied the orientation.
  for (int n = 2; n <= 8; ++n) {
    for (const char* ext : {"jpg", "webp"}) {
      const std::string name = "hopper_orientation_" + std::to_string(n) + "." + ext;
      SCOPED_TRACE(name);
      const std::vector<FaceObservation> faces = confidentFaces(*vision, decodeOrFail(dir + name), Ask::rectangles);
      ASSERT_EQ(faces.size(), 1u);
      const Box got = topLeft(faces[0].boundingBox);
      EXPECT_NEAR(got.left, want.left, 0.02);
      EXPECT_NEAR(got.top, want.top, 0.02);
      EXPECT_NEAR(got.width, want.width, 0.02);
      EXPECT_NEAR(got.height, want.height, 0.02);
    }
  }
}

TEST(FaceServiceMedia, MirrorImageNegatesYawAndKeepsPitch) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  // Counts the compared pairs, so the test can't pass when no row is marked for mirroring or no
  // faces are found.
  int compared = 0;
  for (const PhotoFacts& row : manifest()) {
    if (!row.mirror) continue;
    SCOPED_TRACE(row.name);
    const Image image = decodeOrFail(row.path);
    const std::vector<FaceObservation> faces = confidentFaces(*vision, image, Ask::rectangles);
    const std::vector<FaceObservation> mirror = confidentFaces(*vision, mirrored(image), Ask::rectangles);
    ASSERT_EQ(faces.size(), mirror.size());
    for (const FaceObservation& face : faces) {
      // Its partner: the mirrored face whose box, mirrored back, overlaps most.
      const Box box = topLeft(face.boundingBox);
      const FaceObservation* partner = nullptr;
      double best = 0;
      for (const FaceObservation& other : mirror) {
        Box back = topLeft(other.boundingBox);
        back.left = 1 - back.left - back.width;
        // Starting from 0 with a strict comparison, a face that overlaps nothing keeps a null
        // partner and is stopped by the assertion below.
        if (iou(back, box) > best) {
          best = iou(back, box);
          partner = &other;
        }
      }
      ASSERT_TRUE(partner) << box;
      Box back = topLeft(partner->boundingBox);
      // Flips the box back into the original photo: left 0.6 and width 0.3 end at 0.9, so the left
      // edge becomes 0.1. Top and height don't change in a mirror image.
      back.left = 1 - back.left - back.width;
      EXPECT_NEAR(back.left, box.left, 0.01);
      EXPECT_NEAR(back.top, box.top, 0.01);
      EXPECT_NEAR(back.width, box.width, 0.01);
      EXPECT_NEAR(back.height, box.height, 0.01);
      // Turning left becomes turning right, so yaw changes its sign while pitch, below, keeps it.
      // Both angles are present because the rectangles request was used.
      EXPECT_NEAR(*partner->yaw, -*face.yaw, 3 * kDeg);
      EXPECT_NEAR(*partner->pitch, *face.pitch, 3 * kDeg);
      ++compared;
    }
  }
  EXPECT_GE(compared, 10);
}

TEST(FaceServiceMedia, ProfileYawFollowsTheFacingDirection) {
  // camera.png: the man looks towards the right edge of the photo. pose.jpg:
  // a near profile looking towards the left edge, which the mesh's rigid fit
  // alone reads at about -55 degrees (it never passes about 68).
  struct Case {
    std::string path;
    double yaw;  // degrees the yaw passes, its sign the facing side
  };
  // The -70 bound lies beyond what the rigid fit reaches, so that case passes only if yaw takes
  // more than the fit into account.
  const Case cases[] = {{test::debianMediaDir() + "/camera.png", 30}, {test::mediaDir() + "/photos/pose.jpg", -70}};
  std::unique_ptr<VisionService> vision = makeVisionService();
  for (const Case& c : cases) {
    ZENTRO_REQUIRE_MEDIA(c.path);
    const Image image = decodeOrFail(c.path);
    const std::vector<FaceObservation> faces = confidentFaces(*vision, image, Ask::rectangles);
    const std::vector<FaceObservation> mirror = confidentFaces(*vision, mirrored(image), Ask::rectangles);
    ASSERT_EQ(faces.size(), 1u) << c.path;
    ASSERT_EQ(mirror.size(), 1u) << c.path;
    // Multiplying by the sign lets one comparison serve both directions. For -70 it requires -yaw
    // above 70 degrees, so yaw below -70, and for the mirror image yaw above 70.
    const double side = c.yaw > 0 ? 1 : -1;
    EXPECT_GT(side * *faces[0].yaw, side * c.yaw * kDeg) << c.path;
    EXPECT_LT(side * *mirror[0].yaw, -side * c.yaw * kDeg) << c.path;
  }
}

TEST(FaceServiceMedia, OpenMouthGivesAFarLargerLipValue) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  const std::vector<FaceObservation> open =
      confidentFaces(*vision, decodeOrFail(photo("photos/obama2.jpg").path), Ask::landmarks);
  const std::vector<FaceObservation> closed =
      confidentFaces(*vision, decodeOrFail(photo("photos/biden.jpg").path), Ask::landmarks);
  ASSERT_EQ(open.size(), 1u);
  ASSERT_EQ(closed.size(), 1u);
  const double openValue = lipValue(open[0]), closedValue = lipValue(closed[0]);
  EXPECT_GT(closedValue, 0);  // measured, not the "no measure" sentinel
  // The check above is needed for this one to mean anything: with a closed value of zero or less,
  // three times it would be easy to reach.
  EXPECT_GE(openValue, 3 * closedValue) << openValue << " vs " << closedValue;
}

TEST(FaceService, ImagesWithoutPixelsFailAndFindNothing) {
  std::unique_ptr<VisionService> vision = makeVisionService();
  Image wrongSize;
  wrongSize.width = 4;
  wrongSize.height = 4;
  // A 4 x 4 image needs 48 bytes, so 10 contradict its stated size.
  wrongSize.rgb.resize(10);
  for (const Image& image : {Image{}, wrongSize}) {
    ImageRequests requests;
    requests.faceRectangles.emplace();
    requests.faceLandmarks.emplace();
    // Failure leaves both results unset, unlike the gray picture below, whose results are set but
    // empty. Callers can thus tell "could not look" from "found nobody".
    EXPECT_FALSE(vision->performRequests(image, requests));
    EXPECT_FALSE(requests.faceRectangles->results);
    EXPECT_FALSE(requests.faceLandmarks->results);
  }
  // A picture with nothing in it: the requests run and find no face.
  Image gray;
  gray.width = 300;
  gray.height = 200;
  gray.rgb.assign(300 * 200 * 3, 128);
  ImageRequests requests;
  requests.faceLandmarks.emplace();
  EXPECT_TRUE(vision->performRequests(gray, requests));
  ASSERT_TRUE(requests.faceLandmarks->results);
  EXPECT_TRUE(requests.faceLandmarks->results->empty());
}

TEST(FaceServiceMedia, FaceReportOnRealPhotosKeepsStandardErrorEmpty) {
  REQUIRE_FACE_MEDIA();
  // The third photo isn't looked for in the output; it only has to leave the exit status at 0 and
  // standard error empty.
  const test::ToolRun run = test::runTool({"--lips", photo("photos/obama2.jpg").path, photo("basketball1.png").path,
                                           test::mediaDir() + "/orientation/hopper_bad_exif.jpg"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // One face each on the first two: seven numbers, a measured lip value.
  EXPECT_NE(run.out.find("{\"file\":\"obama2.jpg\",\"faces\":[["), std::string::npos) << run.out;
  // The name is printed without its directory. Ending the text in two brackets makes it match only
  // when the list of faces has a first entry.
  EXPECT_NE(run.out.find("{\"file\":\"basketball1.png\",\"faces\":[["), std::string::npos) << run.out;
}

// The head filter's focused search: over the whole picture it makes every
// pass and finds what the full search finds; with nowhere to look it makes
// only the whole-image pass, which misses basketball1's 40-pixel face.
TEST(FocusedFaceSearchMedia, WholeAreaIsTheFullSearchAndNoAreaOnlyTheWholeImagePass) {
  REQUIRE_FACE_MEDIA();
  std::unique_ptr<VisionService> vision = makeVisionService();
  // Runs one boxes-only request with the given focus. It keeps the faces in the order of the
  // service and without a confidence filter, so two searches can be compared entry by entry.
  auto boxes = [&](const Image& image, std::optional<Rect> focus) {
    ImageRequests requests;
    requests.faceRectangles.emplace();
    requests.faceRectangles->boxesOnly = true;
    requests.faceRectangles->focus = focus;
    EXPECT_TRUE(vision->performRequests(image, requests));
    std::vector<Rect> out;
    if (requests.faceRectangles->results) {
      for (const FaceObservation& f : *requests.faceRectangles->results) out.push_back(f.boundingBox);
    }
    return out;
  };
  for (const std::string& path :
       {test::debianMediaDir() + "/basketball1.png", test::mediaDir() + "/photos/three_people.jpg"}) {
    SCOPED_TRACE(path);
    const Image image = decodeOrFail(path);
    const std::vector<Rect> full = boxes(image, std::nullopt);
    const std::vector<Rect> whole = boxes(image, Rect{0, 0, 1, 1});
    ASSERT_EQ(whole.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) {
      // Compared exactly and by position: focusing on the whole picture must give the same numbers
      // in the same order as no focus at all.
      EXPECT_EQ(whole[i].x, full[i].x);
      EXPECT_EQ(whole[i].y, full[i].y);
      EXPECT_EQ(whole[i].width, full[i].width);
      EXPECT_EQ(whole[i].height, full[i].height);
    }
    // An empty Rect is still a focus, one that covers nothing, and differs from std::nullopt,
    // which asks for the full search.
    const std::vector<Rect> nowhere = boxes(image, Rect{});
    EXPECT_LE(nowhere.size(), full.size());
    if (path.ends_with("basketball1.png")) {
      EXPECT_FALSE(full.empty());
      // The strict bound holds only for this photo; on the other one the whole-image pass may
      // already find everyone.
      EXPECT_LT(nowhere.size(), full.size());
    }
  }
}

}  // namespace
}  // namespace zentro
