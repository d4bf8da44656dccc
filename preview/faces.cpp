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
      std::vector<double> values;
      if (numbers) {
        for (const JsonValue& v : *numbers) {
          std::optional<double> d = jsonNumber(&v);
          if (!d || !std::isfinite(*d)) break;
          values.push_back(*d);
        }
      }
      std::optional<FaceEntry> face;
      if (numbers && values.size() == numbers->size()) face = faceEntryOfNumbers(values);
      if (!face) {
        error = "bản ghi của " + name + ": một mặt không phải 6 hoặc 7 số";
        return false;
      }
      faces.push_back(*face);
    }
    return true;
  }
  error = "không có bản ghi \"" + name + "\" trong báo cáo";
  return false;
}

void drawFaces(Image& image, const std::vector<FaceEntry>& faces) {
  for (const FaceLayout& f : layoutFaces(image.width, image.height, faces)) {
    if (!f.drawn) continue;
    const uint8_t* colour = f.estimated ? kEstimatedRgb : kFaceRgb;
    drawBox(image, f.box.x0, f.box.y0, f.box.x1, f.box.y1, f.thickness, colour);
    const int lineHeight = (kGlyphHeight + 2) * f.scale;
    for (size_t k = 0; k < f.label.size(); ++k) {
      // One backing for every line: the rectangle placed, whatever each line's width.
      if (k == 0) fillRect(image, f.labelRect.x0, f.labelRect.y0, f.labelRect.x1, f.labelRect.y1, kBackingRgb);
      drawText(image, f.labelRect.x0, f.labelRect.y0 + static_cast<int>(k) * lineHeight, f.label[k], f.scale, colour);
    }
    if (!f.arrow) continue;
    drawLine(image, f.cx, f.cy, f.tipX, f.tipY, f.arrowThickness, kArrowRgb);
    if (std::hypot(f.tipX - f.cx, f.tipY - f.cy) > 2) {
      double heads[2][2];
      arrowHead(f.cx, f.cy, f.tipX, f.tipY, f.reach, heads);
      for (const auto& end : heads) drawLine(image, f.tipX, f.tipY, end[0], end[1], f.arrowThickness, kArrowRgb);
    }
    // The centre, so a head looking straight on shows a dot, not nothing.
    const int cx = static_cast<int>(f.cx), cy = static_cast<int>(f.cy), t = f.arrowThickness;
    fillRect(image, cx - t, cy - t, cx + t, cy + t, kArrowRgb);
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
