"""Reading zentro's output: the mask sheets of segment mode and the face report.

Masks of a segment folder::

    import zentro_reader
    masks = zentro_reader.open_masks("out")
    masks.fps, masks.n, masks.w, masks.h   # slots per second, slots, video size
    m = masks.mask(17)                     # th x tw uint8 array, 0 background, 255 person
    m = masks.at(1.25)                     # the mask that stands for 1.25 s
    for m in masks: ...                    # every slot in order

Face report (a file, its text or bytes)::

    for record in zentro_reader.read_report("report.json"):
        for face in record.faces:
            face.left, face.top, face.width, face.height   # fractions, origin top-left
            face.yaw, face.pitch                           # degrees, None when unknown
            face.lips                                      # ratio, None when not measured
            face.estimated                                 # a head estimated from a body

write_report(records) gives back the tool's own bytes for what read_report read.
The formats are described in docs/formats.md.
"""

import collections
import decimal
import json
import math
import os

import numpy
from PIL import Image

__all__ = ["open_masks", "slot_of_time", "sheet_name", "Masks", "read_report", "write_report", "Face", "ImageRecord", "Report"]

NO_ANGLE = -999.0
NO_LIP_MEASURE = -1.0
ESTIMATED_HEAD = -2.0


def slot_of_time(fps, t):
    """The slot that stands for time t: fps * t rounded to the nearest integer,
    halves away from zero (the rule the writer files each frame by)."""
    x = float(fps) * float(t)
    if not math.isfinite(x):
        raise ValueError("time %r has no slot" % (t,))
    a = abs(x)
    k = math.floor(a)
    if a - k >= 0.5:  # exact: a - floor(a) has no rounding error
        k += 1
    return -k if x < 0 else k


def sheet_name(index):
    """The file name of sheet number index, as the writer names it."""
    return "m%03d.png" % index


def _meta_integer(meta, key, minimum):
    value = meta.get(key)
    # JSON integers only: 31.5, "31" and true are not counts.
    if type(value) is not int or value < minimum:
        raise ValueError("meta.json %s %r is not an integer of at least %d" % (key, value, minimum))
    return value


def _meta_fps(meta):
    value = meta.get("fps")
    if type(value) not in (int, float) or not math.isfinite(value) or value <= 0:
        raise ValueError("meta.json fps %r is not a positive number" % (value,))
    return float(value)


class Masks:
    """The masks of one segment output folder, read from its meta.json and
    its sheets. A sheet is decoded when a slot of it is first asked for; the
    last decoded sheet is kept."""

    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "meta.json"), "rb") as f:
            meta = json.loads(f.read().decode("utf-8"))
        if meta.get("v") != 1:
            raise ValueError("%s: meta.json version %r is not 1" % (folder, meta.get("v")))
        self.meta = meta
        try:
            self.fps = _meta_fps(meta)
            self.n = _meta_integer(meta, "n", 0)
            self.w = _meta_integer(meta, "w", 1)
            self.h = _meta_integer(meta, "h", 1)
            self.tw = _meta_integer(meta, "tw", 1)
            self.th = _meta_integer(meta, "th", 1)
            self.cols = _meta_integer(meta, "cols", 1)
            self.rows = _meta_integer(meta, "rows", 1)
        except ValueError as e:
            raise ValueError("%s: %s" % (folder, e)) from None
        sheets = meta.get("sheets")
        if not isinstance(sheets, list):
            raise ValueError("%s: meta.json sheets is not a list" % folder)
        self.sheets = list(sheets)
        self.per_sheet = self.cols * self.rows
        if len(self.sheets) != -(-self.n // self.per_sheet):
            raise ValueError("%s: %d slots need %d sheets, meta.json lists %d"
                             % (folder, self.n, -(-self.n // self.per_sheet), len(self.sheets)))
        # Sheets are the folder's own m000.png, m001.png, ... in order: any
        # other name (a path, another folder's file) is refused.
        for index, name in enumerate(self.sheets):
            if name != sheet_name(index):
                raise ValueError("%s: sheet %d is named %r, not %s" % (folder, index, name, sheet_name(index)))
        self._sheet_index = None
        self._alpha = None

    def __len__(self):
        return self.n

    def __iter__(self):
        for i in range(self.n):
            yield self.mask(i)

    def __getitem__(self, i):
        return self.mask(i)

    def locate(self, i):
        """Where slot i lives: (sheet file name, x, y) of its cell's top-left pixel."""
        if not 0 <= i < self.n:
            raise IndexError("slot %d outside 0..%d" % (i, self.n - 1))
        sheet, cell = divmod(i, self.per_sheet)
        row, column = divmod(cell, self.cols)
        return self.sheets[sheet], column * self.tw, row * self.th

    def _sheet_alpha(self, index):
        if index != self._sheet_index:
            path = os.path.join(self.folder, self.sheets[index])
            with Image.open(path) as image:
                if image.mode != "LA":
                    raise ValueError("%s: mode %s, not gray with alpha" % (path, image.mode))
                expected = (self.cols * self.tw, self.rows * self.th)
                if image.size != expected:
                    raise ValueError("%s: %dx%d, not %dx%d" % ((path,) + image.size + expected))
                self._alpha = numpy.asarray(image.getchannel("A"))
            self._sheet_index = index
        return self._alpha

    def mask(self, i):
        """Slot i's mask: a th x tw uint8 array (a copy), 0 background, 255 person."""
        name, x, y = self.locate(i)
        alpha = self._sheet_alpha(i // self.per_sheet)
        return alpha[y:y + self.th, x:x + self.tw].copy()

    def slot_at(self, t):
        """The slot that stands for time t (seconds from the start of the mask
        stream); IndexError when the stream has no slot for it."""
        s = slot_of_time(self.fps, t)
        if not 0 <= s < self.n:
            raise IndexError("time %r is slot %d, outside 0..%d" % (t, s, self.n - 1))
        return s

    def at(self, t):
        """The mask that stands for time t (seconds)."""
        return self.mask(self.slot_at(t))

    def time_of(self, i):
        """The time slot i stands for, in seconds."""
        return i / self.fps


def open_masks(folder):
    """The masks of a segment output folder (see Masks)."""
    return Masks(folder)


Face = collections.namedtuple("Face", "left top width height yaw pitch lips estimated")
Face.__doc__ = """One face entry. left, top, width, height: fractions of the displayed
image, origin at the top-left. yaw, pitch: degrees, None when unknown (-999).
lips: the inner-lip opening, None when not measured (-1), on an estimated
head (-2) or in a report made without --lips. estimated: True for a head
estimated from a body box (yaw and pitch are then None)."""

ImageRecord = collections.namedtuple("ImageRecord", "file faces")
ImageRecord.__doc__ = "One image of the report: its file name and its list of Face."


class Report(list):
    """The records of one face report, in order. lips: whether its entries
    carry the lip value (seven numbers each rather than six); None when the
    report has no entry at all to tell."""

    lips = None


def _number(v):
    return None if v is None else float(v)


# The order of a face's numbers in the report's array: these fields, each with
# the number that stands for None (no such number: never None), then the lip
# value when the report was made with --lips.
_ENTRY_ORDER = (("left", None), ("top", None), ("width", None), ("height", None),
                ("yaw", NO_ANGLE), ("pitch", NO_ANGLE))


def _face(numbers):
    fields = len(_ENTRY_ORDER)
    if len(numbers) not in (fields, fields + 1):
        raise ValueError("a face entry has %d or %d numbers, not %d" % (fields, fields + 1, len(numbers)))
    values = {}
    for (name, absent), v in zip(_ENTRY_ORDER, numbers):
        v = float(v)
        values[name] = None if v == absent else v
    lips = float(numbers[fields]) if len(numbers) > fields else None
    values["estimated"] = lips == ESTIMATED_HEAD
    values["lips"] = None if lips in (None, NO_LIP_MEASURE, ESTIMATED_HEAD) else lips
    return Face(**values)


def read_report(source):
    """The records of a face report: source is a path, or the report's text
    (str) or bytes. Returns a Report (a list of ImageRecord)."""
    if isinstance(source, (bytes, bytearray)):
        text = bytes(source).decode("utf-8")
    elif isinstance(source, str) and source.lstrip().startswith("[") and not os.path.exists(source):
        text = source
    else:
        with open(source, "rb") as f:
            text = f.read().decode("utf-8")
    # Whole numbers are read as floats so that the tool's "-0" keeps its sign.
    document = json.loads(text, parse_int=float)
    if not isinstance(document, list):
        raise ValueError("a face report is a JSON array")
    report = Report()
    for item in document:
        entries = item["faces"]
        for numbers in entries:
            has_lips = len(numbers) == len(_ENTRY_ORDER) + 1
            if report.lips is None:
                report.lips = has_lips
            elif report.lips != has_lips:
                raise ValueError("face entries of 6 and 7 numbers in one report")
        report.append(ImageRecord(item["file"], [_face(numbers) for numbers in entries]))
    return report


def _shortest(v):
    """The tool's text of a number: the shortest digits that read back to the
    same double, in fixed or exponent form, whichever is shorter (fixed on a
    tie), as C++'s std::to_chars writes them."""
    v = float(v)
    if not math.isfinite(v):
        raise ValueError("%r has no JSON form" % (v,))
    sign = "-" if math.copysign(1.0, v) < 0 else ""
    if v == 0:
        return sign + "0"
    digits_tuple = decimal.Decimal(repr(abs(v))).normalize().as_tuple()
    digits = "".join(str(d) for d in digits_tuple.digits)
    exponent = digits_tuple.exponent  # value = digits * 10**exponent
    point = len(digits) + exponent  # position of the decimal point in digits
    if exponent >= 0:
        fixed = digits + "0" * exponent
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * -point + digits
    e = point - 1
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific = "%se%s%02d" % (mantissa, "-" if e < 0 else "+", abs(e))
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def _entry(face, lips):
    numbers = []
    for name, absent in _ENTRY_ORDER:
        v = getattr(face, name)
        numbers.append(absent if v is None else v)
    if lips:
        if face.estimated:
            numbers.append(ESTIMATED_HEAD)
        else:
            numbers.append(NO_LIP_MEASURE if face.lips is None else face.lips)
    return "[" + ",".join(_shortest(v) for v in numbers) + "]"


def _string(s):
    # The tool escapes only what JSON requires and writes other text as UTF-8.
    return json.dumps(s, ensure_ascii=False)


def write_report(records, lips=None):
    """The face report text of the records, byte for byte as the tool writes
    it (compact, no line break at the end). lips: whether entries carry the
    lip value; by default the Report's own, else whether any face has one."""
    if lips is None:
        lips = getattr(records, "lips", None)
    if lips is None:
        lips = any(f.lips is not None or f.estimated for r in records for f in r.faces)
    parts = []
    for record in records:
        faces = ",".join(_entry(face, lips) for face in record.faces)
        parts.append('{"file":%s,"faces":[%s]}' % (_string(record.file), faces))
    return "[" + ",".join(parts) + "]"
