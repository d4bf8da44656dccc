#include "segment/sheet_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/os/file_write.h"
#include "platform/os/files.h"
#include "platform/image/png.h"
#include "segment/time_axis.h"

namespace zentro {
namespace {

int64_t sheetWidth(const MaskSheetWriter& w) { return int64_t{w.cols} * w.tw; }
int64_t sheetHeight(const MaskSheetWriter& w) { return int64_t{w.rows} * w.th; }

void copyIntoCell(MaskSheetWriter& w, const uint8_t* mask) {
  const SlotPlace cell = placeOfSlot(w.cellIndex, w.tw, w.th, w.cols, w.rows);
  const int64_t width = sheetWidth(w);
  for (int64_t y = 0; y < w.th; ++y) {
    const uint8_t* src = mask + y * w.tw;
    uint8_t* dst = w.sheet.data() + (cell.y + y) * width + cell.x;
    for (int64_t x = 0; x < w.tw; ++x) {
      const uint8_t v = src[x];
      dst[x] = v < 14 ? 0 : v > 240 ? 255 : v;
    }
  }
}

// Encodes the whole sheet, writes it as the next "m%03d.png" and resets the
// buffer. The name is listed only once the file is complete on disk.
bool writeSheet(MaskSheetWriter& w) {
  const std::string name = sheetName(static_cast<int64_t>(w.sheetNames.size()));
  std::string png;
  if (!encodeWhiteAlphaPng(w.sheet.data(), sheetWidth(w), sheetHeight(w), png, w.error)) {
    w.error = name + ": " + w.error;
    return false;
  }
  // The first sheet replaces an earlier run's: that run's meta.json goes with
  // it, so a run stopped part way leaves no meta.json describing a folder of
  // mixed sheets (and a run that cannot write its first sheet leaves the
  // earlier run's output whole).
  const std::string obsolete = w.sheetNames.empty() ? appendPathComponent(w.folder, "meta.json") : std::string();
  if (!writeWholeFile(appendPathComponent(w.folder, name), png, w.error, obsolete)) return false;
  w.sheetNames.emplace_back(name);
  std::fill(w.sheet.begin(), w.sheet.end(), 0);
  return true;
}

}  // namespace

SlotPlace placeOfSlot(int64_t slot, int tw, int th, int cols, int rows) {
  const int64_t perSheet = int64_t{cols} * rows;
  const int64_t cell = slot % perSheet;
  return SlotPlace{slot / perSheet, (cell % cols) * tw, (cell / cols) * th};
}

std::string sheetName(int64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "m%03lld.png", static_cast<long long>(index));
  return name;
}

MaskSheetWriter makeMaskSheetWriter(const std::string& folder, int tw, int th, int cols, int rows, double fps) {
  MaskSheetWriter w;
  w.folder = folder;
  w.tw = tw;
  w.th = th;
  w.cols = cols;
  w.rows = rows;
  w.fps = fps;
  w.sheet.assign(static_cast<size_t>(sheetWidth(w) * sheetHeight(w)), 0);
  return w;
}

bool placeMask(MaskSheetWriter& w, const uint8_t* mask, double t) {
  w.error.clear();
  int64_t k = 0;
  if (!slotOfTime(w.fps, t, k)) return false;
  // Up to and including last, so that slotCount ends at slotCountAfter(slotCount, k).
  const int64_t last = k > w.slotCount ? k : w.slotCount;
  const int64_t cells = int64_t{w.cols} * w.rows;
  while (w.slotCount <= last) {
    copyIntoCell(w, mask);
    ++w.cellIndex;
    ++w.slotCount;
    if (w.cellIndex == cells) {
      // Back to cell 0 first, so even a writer whose write failed never
      // addresses a cell outside the sheet.
      w.cellIndex = 0;
      if (!writeSheet(w)) return false;
    }
  }
  return true;
}

bool flushSheet(MaskSheetWriter& w) {
  w.error.clear();
  if (w.cellIndex == 0) return true;
  return writeSheet(w);
}

}  // namespace zentro
