// Mask sheets: the masks of consecutive slots packed into cells of PNG grid
// sheets "m%03d.png" in the output folder, gray 255 with the mask as alpha.
// Slot s is cell s mod (cols*rows) of sheet s / (cols*rows), left to right,
// then top to bottom. Sheets are written whole (temporary name, then rename).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentro {

// Where slot s is stored: sheet number s / (cols*rows), and in it the cell
// s mod (cols*rows), whose top-left pixel is (x, y).
struct SlotPlace {
  int64_t sheet = 0;
  int64_t x = 0, y = 0;
};
SlotPlace placeOfSlot(int64_t slot, int tw, int th, int cols, int rows);

// The file name of sheet number index: "m%03d.png".
std::string sheetName(int64_t index);

struct MaskSheetWriter {
  std::string folder;
  int tw = 0, th = 0, cols = 0, rows = 0;
  double fps = 0;
  std::vector<uint8_t> sheet;  // W * H alpha bytes; the file's gray is 255 throughout
  int64_t cellIndex = 0;
  int64_t slotCount = 0;
  std::vector<std::string> sheetNames;
  std::string error;  // set when a sheet could not be written completely
};

// tw, th, cols, rows: all at least 1. The sheet starts as alpha 0.
MaskSheetWriter makeMaskSheetWriter(const std::string& folder, int tw, int th, int cols, int rows, double fps);

// Copies the mask (tw * th bytes) into every slot from slotCount up to the
// frame's own slot (at least one: slotCountAfter in segment/time_axis.h), writing each sheet that fills. Mask values
// below 14 are stored as 0 and values above 240 as 255. Two kinds of false:
// - error empty: t has no slot (see slotOfTime); nothing was changed and the
//   caller skips the frame;
// - error set: a sheet could not be written completely; the run cannot go on.
bool placeMask(MaskSheetWriter& writer, const uint8_t* mask, double t);

// Writes the partial last sheet, if it holds any cell (cells not filled stay
// transparent). False with error set on a failed write.
bool flushSheet(MaskSheetWriter& writer);

}  // namespace zentro
