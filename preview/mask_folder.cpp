// A segment folder read back: meta.json checked for a layout segment mode
// can write, and each slot's mask cut from its sheet's alpha.
#include <cmath>

#include "platform/image/png.h"
#include "platform/os/files.h"
#include "preview/preview.h"
#include "segment/sheet_writer.h"

namespace zentro {
namespace {

// The largest meta.json and sheet read: a meta.json of 10 hours at 30 fps
// lists some 14,000 sheets (150 KB); a 2048 x 2048 gray and alpha sheet
// stored uncompressed is 8 MB.
constexpr uint64_t kMaxMetaBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSheetBytes = uint64_t{64} << 20;

// Accepts 1..2048 only. A missing key, a non-integer, 0 or 2049 gives nullopt, so the cast cannot
// lose bits and cols * rows is never zero when it later divides n.
std::optional<int> cellSide(const JsonValue& meta, std::string_view key) {
  std::optional<int64_t> v = jsonInteger(jsonMember(meta, key));
  if (!v || *v < 1 || *v > 2048) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

bool readMaskFolder(const std::string& folder, MaskFolder& out, std::string& error) {
  std::string text;
  if (!readRegularFile(appendPathComponent(folder, "meta.json"), kMaxMetaBytes, text, error)) return false;
  return parseMaskFolder(text, folder, out, error);
}

bool parseMaskFolder(const std::string& text, const std::string& folder, MaskFolder& out, std::string& error) {
  const std::string path = appendPathComponent(folder, "meta.json");
  std::optional<JsonValue> meta = readJson(text);
  // Sets error to the path and the reason and returns false, so each failed check is a single
  // return statement.
  const auto bad = [&](const std::string& what) {
    error = path + ": " + what;
    return false;
  };
  if (!meta) return bad("không phải JSON");
  // A missing or non-integer "v" is an empty optional, which compares unequal to 1, so this one
  // test covers those cases too.
  if (jsonInteger(jsonMember(*meta, "v")) != int64_t{1}) return bad("\"v\" không phải 1");
  std::optional<double> fps = jsonNumber(jsonMember(*meta, "fps"));
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused.
  if (!fps || !(*fps >= 5.0 && *fps <= 30.0)) return bad("\"fps\" không nằm trong 5..30");
  std::optional<int64_t> n = jsonInteger(jsonMember(*meta, "n"));
  if (!n || *n < 0) return bad("\"n\" không hợp lệ");
  std::optional<int> tw = cellSide(*meta, "tw"), th = cellSide(*meta, "th");
  std::optional<int> cols = cellSide(*meta, "cols"), rows = cellSide(*meta, "rows");
  // The null tests must come first, as the later terms dereference. The products are the sheet's
  // size in pixels: with tw 256, cols 8 gives 2048 and passes, cols 9 gives 2304 and is refused.
  if (!tw || !th || !cols || !rows || *tw > 256 || *th > 256 || int64_t{*tw} * *cols > 2048 ||
      int64_t{*th} * *rows > 2048) {
    return bad("ô hoặc lưới không hợp lệ (\"tw\", \"th\", \"cols\", \"rows\")");
  }
  std::optional<int64_t> w = jsonInteger(jsonMember(*meta, "w")), h = jsonInteger(jsonMember(*meta, "h"));
  if (!w || !h || *w < 0 || *h < 0) return bad("\"w\" hoặc \"h\" không hợp lệ");
  const JsonArray* sheets = jsonArray(jsonMember(*meta, "sheets"));
  if (!sheets) return bad("thiếu \"sheets\"");
  const int64_t perSheet = int64_t{*cols} * *rows;
  // Rounds up: with 8 x 8 cells a sheet holds 64 slots, so n = 130 needs 2 + 1 = 3 sheets and n =
  // 0 needs none.
  const int64_t needed = *n / perSheet + (*n % perSheet != 0);  // no overflow near the 64-bit limit
  if (static_cast<int64_t>(sheets->size()) != needed) {
    return bad(std::to_string(sheets->size()) + " tấm trong \"sheets\", " + std::to_string(*n) + " ô cần " +
               std::to_string(needed));
  }
  // out is untouched until here, but a bad sheet name below leaves it partly filled, so use it
  // only after a true return.
  out = MaskFolder{};
  out.folder = folder;
  out.fps = *fps;
  out.n = *n;
  out.tw = *tw;
  out.th = *th;
  out.cols = *cols;
  out.rows = *rows;
  out.w = *w;
  out.h = *h;
  for (const JsonValue& sheet : *sheets) {
    const std::string* name = jsonString(&sheet);
    if (!name || name->empty()) return bad("tên tấm không hợp lệ trong \"sheets\"");
    out.sheets.push_back(*name);
  }
  return true;
}

// All six sizes must match exactly. fps and n are not compared; renderOverlay checks n against the
// slots its frames ask for.
bool maskFolderFitsVideo(const MaskFolder& m, const SegmentGeometry& g, std::string& error) {
  if (m.w == g.w && m.h == g.h && m.tw == g.tw && m.th == g.th && m.cols == g.cols && m.rows == g.rows) return true;
  error = appendPathComponent(m.folder, "meta.json") + " không khớp với video: " + std::to_string(m.w) + "x" +
          std::to_string(m.h) + " (ô " + std::to_string(m.tw) + "x" + std::to_string(m.th) + "), video " +
          std::to_string(g.w) + "x" + std::to_string(g.h) + " (ô " + std::to_string(g.tw) + "x" + std::to_string(g.th) +
          ")";
  return false;
}

bool slotMask(MaskSlots& slots, int64_t slot, std::vector<uint8_t>& mask, std::string& error) {
  const MaskFolder& m = slots.meta;
  if (slot < 0 || slot >= m.n) {
    error = "slot " + std::to_string(slot) + " outside 0.." + std::to_string(m.n - 1);
    return false;
  }
  const SlotPlace place = placeOfSlot(slot, m.tw, m.th, m.cols, m.rows);
  const int64_t sheetW = int64_t{m.cols} * m.tw, sheetH = int64_t{m.rows} * m.th;
  if (place.sheet != slots.loadedSheet) {
    // Cleared before the read, so a failure part way cannot leave the old number on a changed
    // buffer; the next call then reads the sheet again.
    slots.loadedSheet = -1;
    // The index relies on parseMaskFolder having matched the number of sheets to n.
    const std::string path = appendPathComponent(m.folder, m.sheets[static_cast<size_t>(place.sheet)]);
    std::string png, why;
    if (!readRegularFile(path, kMaxSheetBytes, png, error)) return false;
    if (!decodeGrayAlphaPng(png, sheetW, sheetH, slots.sheet, why)) {
      error = path + ": " + why;
      return false;
    }
    slots.loadedSheet = place.sheet;
  }
  mask.resize(static_cast<size_t>(m.tw) * m.th);
  for (int y = 0; y < m.th; ++y) {
    // Two bytes a pixel, and the + 1 steps from gray to alpha. With sheetW 2048, place.x 256,
    // place.y 0 and y 1, the row starts at 2 * (2048 + 256) + 1 = 4609.
    const uint8_t* row = slots.sheet.data() + 2 * ((place.y + y) * sheetW + place.x) + 1;
    for (int x = 0; x < m.tw; ++x) mask[static_cast<size_t>(y) * m.tw + x] = row[2 * x];
  }
  return true;
}

}  // namespace zentro
