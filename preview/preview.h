// zentro-preview: pictures of what zentro wrote.
// - The overlay: a video re-encoded (H.264 in MP4) upright, as the sheets
//   show it, with the mask of each frame's slot tinted over the person.
// - The face picture: an image with one record of a face report drawn on it
//   (boxes, yaw and pitch as an arrow and numbers, the lip value; estimated
//   heads in another colour), as a PNG.
// Pixels: BGRA frames and RGB images, rows packed, row 0 at the top; masks
// one byte a pixel, 255 person. Errors are one line of text; nothing is left
// under an output name unless it was written whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "face_report/face_report.h"
#include "platform/image/image.h"
#include "platform/os/json.h"
#include "platform/image/frame.h"
#include "segment/segment_geometry.h"

namespace zentro {

// Exit statuses of zentro-preview.
enum PreviewStatus : int {
  kPreviewDone = 0,
  kPreviewUsage = 2,
  kPreviewBadInput = 3,      // an input is missing, unreadable or does not fit the others
  kPreviewOutputFailed = 4,  // the output could not be written
};

// ---- the command line ----

// Checks the output name before any work: kPreviewOutputFailed when it is
// a folder or its folder is missing, no folder or not writable;
// kPreviewUsage when it does not end in extension (any case) or names one
// of the inputs. kPreviewDone otherwise; error is the line to print.
int checkOutputName(const std::string& outPath, const std::string& extension, const std::vector<std::string>& inputs,
                    std::string& error);

// ---- the segment folder ----

// meta.json of a segment folder, checked for a consistent layout: sheets
// holds exactly the files n slots need.
struct MaskFolder {
  std::string folder;
  double fps = 0;
  int64_t n = 0;
  int tw = 0, th = 0, cols = 0, rows = 0;
  int64_t w = 0, h = 0;
  std::vector<std::string> sheets;
};

bool readMaskFolder(const std::string& folder, MaskFolder& out, std::string& error);
// The same checks on the text of a meta.json, the folder only named in out
// and in errors.
bool parseMaskFolder(const std::string& text, const std::string& folder, MaskFolder& out, std::string& error);

// False with error set when the folder was not made from a video of this
// geometry (the cell, grid and displayed size segment mode derives from it).
bool maskFolderFitsVideo(const MaskFolder& masks, const SegmentGeometry& video, std::string& error);

// The masks by slot, reading one sheet at a time as slots ask for it.
struct MaskSlots {
  MaskFolder meta;
  int64_t loadedSheet = -1;
  std::vector<uint8_t> sheet;  // gray, alpha pairs of the loaded sheet
};

// The mask of a slot (0 <= slot < n) as tw * th bytes (the alpha of its
// cell) into mask. False with error set when its sheet cannot be read or is
// not the sheet meta.json describes.
bool slotMask(MaskSlots& slots, int64_t slot, std::vector<uint8_t>& mask, std::string& error);

// ---- the overlay ----

// Tint drawn over the person: colour (R, G, B) and its opacity where the
// mask is 255; softer mask values tint proportionally less.
constexpr uint8_t kTintRgb[3] = {0, 230, 80};
constexpr double kTintOpacity = 0.5;

// mask: frame.width * frame.height bytes.
void tintPerson(FrameImage& frame, const uint8_t* mask);

// Renders video with the masks of folder into outPath (an MP4). Frames are
// shown upright; each frame gets the mask of its slot (fps * t rounded, t
// counted as segment mode counts it) and keeps its own time and duration.
int renderOverlay(const std::string& videoPath, const std::string& folder, const std::string& outPath,
                  std::string& error);

// ---- the face picture ----

// The faces of the report's first record whose "file" is name. False with
// error set when the report is not a face report or has no such record.
bool facesOfRecord(const JsonValue& report, const std::string& name, std::vector<FaceEntry>& faces, std::string& error);

// Where the drawing of each entry goes, in pixels (origin top left, corners
// inclusive). Line widths and text scale follow the size of the entry's box.
// A label (yaw, pitch, lips; "HEAD?" for an estimated head) lies in the
// picture, off every other entry's box and off the labels placed before it:
// the first free place above or below its own box, else inside its top or
// bottom, at the largest scale that fits from about a fifth of the box high
// down to 1, on one line or one line a value. Where none is free the entry
// has no label. The arrow is cut short where it would leave
// the picture or reach another entry's box.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};
struct FaceLayout {
  bool drawn = false;  // false: no usable box (too few numbers, far outside)
  bool estimated = false;
  PixelRect box;
  int thickness = 1;
  std::vector<std::string> label;  // lines, top to bottom; empty: no label
  int scale = 1;
  PixelRect labelRect;
  bool arrow = false;  // from the box centre cx, cy to tipX, tipY
  double cx = 0, cy = 0, tipX = 0, tipY = 0, reach = 0;
  int arrowThickness = 2;
};
std::vector<FaceLayout> layoutFaces(int width, int height, const std::vector<FaceEntry>& faces);

// The two ends of an arrow's head at tip, for an arrow from cx, cy of full
// length reach: heads[k] = {x, y}.
void arrowHead(double cx, double cy, double tipX, double tipY, double reach, double heads[2][2]);

// Draws the entries (face report layout: fractions of the image, origin top
// left, -999 / -1 / -2 sentinels) onto image, as layoutFaces places them.
void drawFaces(Image& image, const std::vector<FaceEntry>& faces);

// Colours of the drawing (R, G, B).
constexpr uint8_t kFaceRgb[3] = {40, 255, 40};
constexpr uint8_t kArrowRgb[3] = {255, 230, 0};
constexpr uint8_t kEstimatedRgb[3] = {255, 120, 0};
constexpr uint8_t kBackingRgb[3] = {0, 0, 0};  // behind the text

// Draws imagePath's record of reportPath (empty: a fresh analysis with lips)
// into outPath as a PNG.
int renderFaces(const std::string& imagePath, const std::string& outPath, const std::string& reportPath,
                std::string& error);

// ---- drawing on RGB images ----

// A filled rectangle, clipped to the image.
void fillRect(Image& image, int x0, int y0, int x1, int y1, const uint8_t rgb[3]);
// A rectangle outline of the given thickness, drawn inside x0..x1, y0..y1.
void drawBox(Image& image, int x0, int y0, int x1, int y1, int thickness, const uint8_t rgb[3]);
void drawLine(Image& image, double x0, double y0, double x1, double y1, int thickness, const uint8_t rgb[3]);
// Text in a 5x7 pixel font, each font pixel scale x scale image pixels, on a
// dark backing; the top-left corner at x, y. Knows digits, "-. ?" and
// upper-case letters; others show as "?". Returns the width drawn.
int drawText(Image& image, int x, int y, const std::string& text, int scale, const uint8_t rgb[3]);
int textWidth(const std::string& text, int scale);
constexpr int kGlyphHeight = 7;

}  // namespace zentro
