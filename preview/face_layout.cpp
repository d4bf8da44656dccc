// Where the face picture's boxes, labels and arrows go: sizes follow each
// face, and nothing but a face's own box lies under its label or arrow.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "preview/preview.h"

namespace zentro {
namespace {

constexpr double kPi = 3.14159265358979323846;

bool isKnown(double angle) { return angle != kNoAngle; }

std::string number(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// "Y <yaw>", "P <pitch>" and, with lips, "L <lips>".
std::vector<std::string> labelParts(const FaceEntry& e) {
  std::vector<std::string> parts = {"Y " + (isKnown(e.yaw) ? number(e.yaw, 1) : std::string("?")),
                                    "P " + (isKnown(e.pitch) ? number(e.pitch, 1) : std::string("?"))};
  if (e.lips) parts.push_back("L " + (*e.lips >= 0 ? number(*e.lips, 3) : std::string("?")));
  return parts;
}

bool overlaps(const PixelRect& a, const PixelRect& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

bool inside(const PixelRect& r, int width, int height) {
  return r.x0 >= 0 && r.y0 >= 0 && r.x1 < width && r.y1 < height;
}

// True when r lies in the picture and off every box but the one of entry
// self and off every rectangle of taken.
bool isFree(const PixelRect& r, int width, int height, const std::vector<FaceLayout>& layouts, size_t self,
            const std::vector<PixelRect>& taken) {
  if (!inside(r, width, height)) return false;
  for (size_t i = 0; i < layouts.size(); ++i) {
    if (i != self && layouts[i].drawn && overlaps(r, layouts[i].box)) return false;
  }
  for (const PixelRect& t : taken) {
    if (overlaps(r, t)) return false;
  }
  return true;
}

PixelRect labelRect(int x, int y, const std::vector<std::string>& lines, int scale) {
  int width = 0;
  for (const std::string& line : lines) width = std::max(width, textWidth(line, scale));
  const int height = static_cast<int>(lines.size()) * (kGlyphHeight + 2) * scale;
  return {x, y, x + width - 1, y + height - 1};
}

// The label of entry self: the first free place, outside the box before
// inside it (where it hides the face), largest scale first.
void placeLabel(FaceLayout& f, const std::vector<std::string>& parts, int width, int height,
                const std::vector<FaceLayout>& layouts, size_t self, const std::vector<PixelRect>& taken) {
  std::string oneLine;
  for (const std::string& part : parts) oneLine += (oneLine.empty() ? "" : " ") + part;
  const std::vector<std::vector<std::string>> shapes = {{oneLine}, parts};
  // Text about a fifth of the box high.
  const int wanted = std::clamp((f.box.y1 - f.box.y0 + 1) / 45, 1, 16);
  for (bool outside : {true, false}) {
    for (int scale = wanted; scale >= 1; --scale) {
      for (const std::vector<std::string>& lines : shapes) {
        const PixelRect size = labelRect(0, 0, lines, scale);
        const int w = size.x1 + 1, h = size.y1 + 1;
        // Above and below the box, or inside its top and its bottom; first
        // starting at the box's left edge, then ending at its right edge,
        // then moved sideways by up to its own width (past a neighbour's
        // label), always slid into the picture.
        const int rows[2] = {outside ? f.box.y0 - f.thickness - h : f.box.y0 + f.thickness,
                             outside ? f.box.y1 + 1 + f.thickness : f.box.y1 - f.thickness - h + 1};
        std::vector<int> columns = {f.box.x0, f.box.x1 - w + 1};
        const int step = std::max(1, w / 8);
        for (int d = step; d <= w; d += step) {
          columns.push_back(f.box.x0 - d);
          columns.push_back(f.box.x0 + d);
        }
        for (int y : rows) {
          for (int x : columns) {
            const PixelRect r = labelRect(std::clamp(x, 0, std::max(0, width - w)), y, lines, scale);
            if (!isFree(r, width, height, layouts, self, taken)) continue;
            f.label = lines;
            f.scale = scale;
            f.labelRect = r;
            return;
          }
        }
      }
    }
  }
}

// Every pixel the arrow from (cx, cy) to the tip and its head would cover
// lies in the picture and off the other boxes.
bool arrowIsFree(const FaceLayout& f, double tipX, double tipY, int width, int height,
                 const std::vector<FaceLayout>& layouts, size_t self) {
  const int half = f.arrowThickness;
  const auto pointIsFree = [&](double x, double y) {
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    return isFree({px - half, py - half, px + half, py + half}, width, height, layouts, self, {});
  };
  const auto lineIsFree = [&](double x0, double y0, double x1, double y1) {
    const int steps = std::max(1, static_cast<int>(std::ceil(std::hypot(x1 - x0, y1 - y0))));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      if (!pointIsFree(x0 + t * (x1 - x0), y0 + t * (y1 - y0))) return false;
    }
    return true;
  };
  if (!lineIsFree(f.cx, f.cy, tipX, tipY)) return false;
  double heads[2][2];
  arrowHead(f.cx, f.cy, tipX, tipY, f.reach, heads);
  return lineIsFree(tipX, tipY, heads[0][0], heads[0][1]) && lineIsFree(tipX, tipY, heads[1][0], heads[1][1]);
}

}  // namespace

void arrowHead(double cx, double cy, double tipX, double tipY, double reach, double heads[2][2]) {
  const double dx = tipX - cx, dy = tipY - cy, length = std::hypot(dx, dy);
  const double head = std::min(length * 0.4, reach * 0.15);
  const double ux = length > 0 ? dx / length : 0, uy = length > 0 ? dy / length : 0;
  for (int k = 0; k < 2; ++k) {
    const double side = k == 0 ? 1.0 : -1.0;
    heads[k][0] = tipX - head * (ux * std::cos(0.5) - side * uy * std::sin(0.5));
    heads[k][1] = tipY - head * (uy * std::cos(0.5) + side * ux * std::sin(0.5));
  }
}

std::vector<FaceLayout> layoutFaces(int width, int height, const std::vector<FaceEntry>& faces) {
  std::vector<FaceLayout> layouts(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    const FaceEntry& e = faces[i];
    FaceLayout& f = layouts[i];
    const double x0 = e.left * width, y0 = e.top * height, x1 = (e.left + e.width) * width,
                 y1 = (e.top + e.height) * height;
    if (!(std::fabs(x0) < 1e7 && std::fabs(y0) < 1e7 && std::fabs(x1) < 1e7 && std::fabs(y1) < 1e7)) continue;
    f.drawn = true;
    f.estimated = e.lips == kEstimatedHead;
    f.box = {static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)),
             static_cast<int>(std::lround(x1)) - 1, static_cast<int>(std::lround(y1)) - 1};
    const int side = std::max(1, std::min(f.box.x1 - f.box.x0, f.box.y1 - f.box.y0) + 1);
    f.thickness = std::clamp(static_cast<int>(std::lround(side / 60.0)), 1, 16);
    f.arrowThickness = f.thickness + 1;
    f.cx = (x0 + x1) / 2;
    f.cy = (y0 + y1) / 2;
  }
  // Labels in entry order, each off the labels before it.
  std::vector<PixelRect> taken;
  for (size_t i = 0; i < faces.size(); ++i) {
    FaceLayout& f = layouts[i];
    if (!f.drawn) continue;
    placeLabel(f, f.estimated ? std::vector<std::string>{"HEAD?"} : labelParts(faces[i]), width, height, layouts, i,
               taken);
    if (!f.label.empty()) taken.push_back(f.labelRect);
  }
  // Arrows: the facing direction projected onto the picture, 0.8 box widths
  // long (at least 16 pixels) when the head turns fully sideways; cut short
  // where it would leave the picture or reach another box.
  for (size_t i = 0; i < faces.size(); ++i) {
    const FaceEntry& e = faces[i];
    FaceLayout& f = layouts[i];
    if (!f.drawn || f.estimated || !isKnown(e.yaw) || !isKnown(e.pitch)) continue;
    const double yaw = e.yaw * kPi / 180, pitch = e.pitch * kPi / 180;
    f.reach = std::max(16.0, 0.8 * (f.box.x1 - f.box.x0 + 1));
    const double dx = std::sin(yaw) * std::cos(pitch) * f.reach, dy = -std::sin(pitch) * f.reach;
    f.arrow = true;
    for (int k = 20; k >= 0; --k) {
      f.tipX = f.cx + dx * k / 20;
      f.tipY = f.cy + dy * k / 20;
      if (arrowIsFree(f, f.tipX, f.tipY, width, height, layouts, i)) break;
    }
  }
  return layouts;
}

}  // namespace zentro
