// The face picture: one image's record of a face report drawn on the image.
// A face gets its box, an arrow from the box centre along the head's yaw
// (right on screen is positive) and pitch (up is positive), and a label
// "Y <yaw> P <pitch> L <lips>"; an estimated head gets its box and "HEAD?"
// in its own colour.
#include <cmath>
#include <cstdio>

#include "platform/image/png.h"
#include "platform/os/file_write.h"
#include "platform/os/files.h"
#include "platform/vision/vision.h"
#include "preview/preview.h"

namespace zentro {
namespace {

// The largest report read: some hundreds of thousands of images' records.
constexpr uint64_t kMaxReportBytes = uint64_t{256} << 20;

constexpr double kPi = 3.14159265358979323846;

bool isKnown(double angle) { return angle != kNoAngle; }

std::string number(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string faceLabel(const FaceEntry& e) {
  std::string label = "Y " + (isKnown(e[4]) ? number(e[4], 1) : std::string("?")) + " P " +
                      (isKnown(e[5]) ? number(e[5], 1) : std::string("?"));
  if (e.size() >= 7) label += " L " + (e[6] >= 0 ? number(e[6], 3) : std::string("?"));
  return label;
}

}  // namespace

bool facesOfRecord(const JsonValue& report, const std::string& name, std::vector<FaceEntry>& faces,
                   std::string& error) {
  faces.clear();
  const JsonArray* records = std::get_if<JsonArray>(&report.value);
  if (!records) {
    error = "không phải báo cáo khuôn mặt (cần một mảng JSON)";
    return false;
  }
  for (const JsonValue& record : *records) {
    const std::string* file = jsonString(jsonMember(record, "file"));
    if (!file || *file != name) continue;
    const JsonArray* entries = jsonArray(jsonMember(record, "faces"));
    if (!entries) {
      error = "bản ghi của " + name + " không có \"faces\"";
      return false;
    }
    for (const JsonValue& entry : *entries) {
      const JsonArray* numbers = std::get_if<JsonArray>(&entry.value);
      FaceEntry face;
      if (numbers) {
        for (const JsonValue& v : *numbers) {
          std::optional<double> d = jsonNumber(&v);
          if (!d || !std::isfinite(*d)) break;
          face.push_back(*d);
        }
      }
      if (!numbers || face.size() != numbers->size() || (face.size() != 6 && face.size() != 7)) {
        error = "bản ghi của " + name + ": một mặt không phải 6 hoặc 7 số";
        return false;
      }
      faces.push_back(std::move(face));
    }
    return true;
  }
  error = "không có bản ghi \"" + name + "\" trong báo cáo";
  return false;
}

void drawFaces(Image& image, const std::vector<FaceEntry>& faces) {
  const int shorter = std::min(image.width, image.height);
  const int thickness = std::max(1, shorter / 300);
  const int scale = std::max(1, shorter / 250);
  for (const FaceEntry& e : faces) {
    if (e.size() < 6) continue;
    const bool estimated = e.size() >= 7 && e[6] == kEstimatedHead;
    const uint8_t* colour = estimated ? kEstimatedRgb : kFaceRgb;
    const double x0 = e[0] * image.width, y0 = e[1] * image.height;
    const double x1 = (e[0] + e[2]) * image.width, y1 = (e[1] + e[3]) * image.height;
    if (!(std::fabs(x0) < 1e7 && std::fabs(y0) < 1e7 && std::fabs(x1) < 1e7 && std::fabs(y1) < 1e7)) continue;
    drawBox(image, int(std::lround(x0)), int(std::lround(y0)), int(std::lround(x1)) - 1, int(std::lround(y1)) - 1,
            thickness, colour);
    const std::string label = estimated ? "HEAD?" : faceLabel(e);
    const int labelH = (kGlyphHeight + 2) * scale;
    // Above the box, or inside its top when the box touches the top edge.
    int ly = int(std::lround(y0)) - labelH - thickness;
    if (ly < 0) ly = int(std::lround(y0)) + thickness;
    drawText(image, int(std::lround(x0)), ly, label, scale, colour);
    if (estimated || !isKnown(e[4]) || !isKnown(e[5])) continue;
    // The arrow: the facing direction projected onto the picture, 0.8 box
    // widths long when the head turns fully sideways.
    const double yaw = e[4] * kPi / 180, pitch = e[5] * kPi / 180;
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, reach = 0.8 * (x1 - x0);
    const double dx = std::sin(yaw) * std::cos(pitch) * reach, dy = -std::sin(pitch) * reach;
    const double tipX = cx + dx, tipY = cy + dy;
    const int arrowThickness = thickness + 1;
    drawLine(image, cx, cy, tipX, tipY, arrowThickness, kArrowRgb);
    const double length = std::hypot(dx, dy);
    if (length > 2) {
      const double head = std::min(length * 0.4, reach * 0.15);
      const double ux = dx / length, uy = dy / length;
      for (double side : {1.0, -1.0}) {
        const double bx = tipX - head * (ux * std::cos(0.5) - side * uy * std::sin(0.5));
        const double by = tipY - head * (uy * std::cos(0.5) + side * ux * std::sin(0.5));
        drawLine(image, tipX, tipY, bx, by, arrowThickness, kArrowRgb);
      }
    }
    // The centre, so a head looking straight on shows a dot, not nothing.
    fillRect(image, int(cx) - arrowThickness, int(cy) - arrowThickness, int(cx) + arrowThickness,
             int(cy) + arrowThickness, kArrowRgb);
  }
}

int renderFaces(const std::string& imagePath, const std::string& outPath, const std::string& reportPath,
                std::string& error) {
  const PathInfo imageInfo = queryPath(imagePath);
  std::optional<Image> image = imageInfo.exists && !imageInfo.isFolder ? decodeImageFile(imagePath) : std::nullopt;
  if (!image) {
    error = "không đọc được ảnh: " + imagePath;
    return kPreviewBadInput;
  }
  std::vector<FaceEntry> faces;
  if (reportPath.empty()) {
    std::unique_ptr<VisionService> vision = makeVisionService();
    faces = analyzeDecodedImage(*image, /*lips=*/true, *vision);
  } else {
    std::string text, why;
    if (!readRegularFile(reportPath, kMaxReportBytes, text, why)) {
      error = "không đọc được báo cáo: " + why;
      return kPreviewBadInput;
    }
    std::optional<JsonValue> report = readJson(text);
    if (!report) {
      error = reportPath + ": không phải JSON";
      return kPreviewBadInput;
    }
    if (!facesOfRecord(*report, lastPathComponent(imagePath), faces, error)) {
      error = reportPath + ": " + error;
      return kPreviewBadInput;
    }
  }
  drawFaces(*image, faces);
  std::string png;
  if (!encodeRgbPng(image->rgb.data(), image->width, image->height, png, error) ||
      !writeWholeFile(outPath, png, error)) {
    error = "không ghi được " + error;
    return kPreviewOutputFailed;
  }
  return kPreviewDone;
}

}  // namespace zentro
