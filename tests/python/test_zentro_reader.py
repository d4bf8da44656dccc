"""Tests of python/zentro_reader.py.

ReaderUnit: the slot rule and the report on hand-made text (seconds).
ReaderMedia: the built tool on a real clip and the shared photos; every slot
is compared with an independent decode of the sheets (FFmpeg's PNG decoder,
cells cut by reshaping), and the slots are matched to the clip's frames.

Environment: ZENTRO_BIN (the tool), ZENTRO_SOURCE_DIR (the project root).
Missing numpy, Pillow, FFmpeg or media skip, except under CI=true.
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

UNDER_CI = os.environ.get("CI") == "true"
SOURCE_DIR = os.environ.get("ZENTRO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

try:
    import numpy
    import zentro_reader
    MISSING = None
except ImportError as e:  # numpy or Pillow
    MISSING = str(e)


def require(condition, what):
    if condition:
        return
    if UNDER_CI:
        raise AssertionError("missing under CI: " + what)
    raise unittest.SkipTest("missing: " + what)


class ReaderUnit(unittest.TestCase):
    def setUp(self):
        require(MISSING is None, str(MISSING))

    def test_slot_of_time_rounds_halves_away_from_zero(self):
        cases = [  # fps, t, slot
            (15, 0.0, 0), (15, 1.0, 15), (10, 0.25, 3), (10, -0.25, -3),
            (15, 0.2, 3), (1, 0.49999999999999994, 0), (1, 2.5, 3), (1, -0.5, -1),
            (30, 1e9, 30000000000),
        ]
        for fps, t, slot in cases:
            self.assertEqual(zentro_reader.slot_of_time(fps, t), slot, (fps, t))
        with self.assertRaises(ValueError):
            zentro_reader.slot_of_time(15, math.inf)

    def test_report_sentinels_and_bytes(self):
        text = ('[{"file":"a \\"b\\".jpg","faces":[[0.1,0.2,0.3,0.4,-999,-999,-2],'
                '[0,0.001,1,0.25,-0,12.5,-1],[0.5,0.5,0.1,0.1,3,-999,0.04]]},'
                '{"file":"ü.png","faces":[]}]')
        report = zentro_reader.read_report(text)
        self.assertTrue(report.lips)
        self.assertEqual([r.file for r in report], ['a "b".jpg', "ü.png"])
        estimated, unmeasured, plain = report[0].faces
        self.assertEqual(estimated, zentro_reader.Face(0.1, 0.2, 0.3, 0.4, None, None, None, True))
        self.assertEqual(unmeasured[4:], (0.0, 12.5, None, False))
        self.assertEqual(math.copysign(1, unmeasured.yaw), -1)
        self.assertEqual(plain[4:], (3.0, None, 0.04, False))
        self.assertEqual(zentro_reader.write_report(report), text)
        self.assertEqual(zentro_reader.write_report(zentro_reader.read_report(text.encode())), text)

        six = '[{"file":"x.jpg","faces":[[0.358,0.2,0.084,0.045,5.7,-3.1]]}]'
        report = zentro_reader.read_report(six)
        self.assertFalse(report.lips)
        self.assertIsNone(report[0].faces[0].lips)
        self.assertFalse(report[0].faces[0].estimated)
        self.assertEqual(zentro_reader.write_report(report), six)
        self.assertEqual(zentro_reader.write_report(zentro_reader.read_report("[]")), "[]")
        with self.assertRaises(ValueError):
            zentro_reader.read_report('[{"file":"x","faces":[[1,2,3,4,5,6],[1,2,3,4,5,6,7]]}]')

    def test_meta_json_that_does_not_describe_sheets_is_refused(self):
        good = {"v": 1, "fps": 15, "n": 3, "tw": 4, "th": 2, "cols": 8, "rows": 8,
                "sheets": ["m000.png"], "w": 8, "h": 4}
        cases = [  # what, changes
            ("cols 0", {"cols": 0}), ("rows negative", {"rows": -8}), ("tw as text", {"tw": "4"}),
            ("fps 0", {"fps": 0}), ("fps not finite", {"fps": 1e400}), ("fps true", {"fps": True}),
            ("n fractional", {"n": 31.5}), ("n as text", {"n": "31"}), ("n negative", {"n": -1}),
            ("an absolute sheet name", {"sheets": ["/etc/passwd"]}),
            ("a sheet of another folder", {"sheets": ["../x/m000.png"]}),
            ("sheets out of order", {"n": 70, "cols": 8, "rows": 8, "sheets": ["m001.png", "m000.png"]}),
            ("sheets not a list", {"sheets": "m000.png"}),
        ]
        with tempfile.TemporaryDirectory() as folder:
            def write(meta):
                with open(os.path.join(folder, "meta.json"), "w") as f:
                    json.dump(meta, f)
            write(good)
            masks = zentro_reader.open_masks(folder)
            self.assertEqual((masks.n, masks.fps, masks.sheets), (3, 15.0, ["m000.png"]))
            for what, changes in cases:
                write(dict(good, **changes))
                with self.assertRaises(ValueError, msg=what):
                    zentro_reader.open_masks(folder)

    def test_numbers_in_the_shortest_form_std_to_chars_writes(self):
        cases = [(0.001, "0.001"), (-999.0, "-999"), (1e-05, "1e-05"), (0.0001, "1e-04"),
                 (123456.0, "123456"), (1e21, "1e+21"), (1.5e300, "1.5e+300"), (0.1 + 0.2, "0.30000000000000004"),
                 (100.0, "100"), (-0.0, "-0")]
        for value, text in cases:
            self.assertEqual(zentro_reader._shortest(value), text, value)


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def frame_times(video):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "frame=best_effort_timestamp_time", "-of", "default=nw=1:nk=1", video])
    assert out.returncode == 0, out.stderr
    return [float(line) for line in out.stdout.decode().split() if line not in ("", "N/A")]


def expected_frame_of_slots(times, fps):
    """Which frame fills each slot, following the writer's sampling and
    filling rule on the frame times."""
    half_step = 0.5 / fps
    next_time = 0.0
    frame_of_slot = []
    for j, t in enumerate(times):
        if half_step + t < next_time:
            continue
        k = zentro_reader.slot_of_time(fps, t)
        last = max(len(frame_of_slot), k)
        frame_of_slot.extend([j] * (last + 1 - len(frame_of_slot)))
        next_time = len(frame_of_slot) / fps
    return frame_of_slot


def decode_sheet(path):
    """Gray and alpha planes of a sheet, decoded by FFmpeg (not Pillow)."""
    probe = run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,pix_fmt",
                 "-of", "json", path])
    stream = json.loads(probe.stdout)["streams"][0]
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "ya8", "-"])
    assert raw.returncode == 0, raw.stderr
    pixels = numpy.frombuffer(raw.stdout, numpy.uint8).reshape(stream["height"], stream["width"], 2)
    return stream, pixels[:, :, 0], pixels[:, :, 1]


class ReaderMedia(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(MISSING is None, str(MISSING))
        require(shutil.which("ffmpeg") and shutil.which("ffprobe"), "ffmpeg and ffprobe")
        cls.tool = os.environ.get("ZENTRO_BIN", "")
        require(os.access(cls.tool, os.X_OK), "the tool (ZENTRO_BIN)")
        cls.media = os.path.join(SOURCE_DIR, "tests", "media")
        cls.scratch = tempfile.mkdtemp(prefix="zentro-reader-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def check_every_slot(self, video, folder, fps_args=()):
        """Runs the tool on the video; every slot must be its cell of the
        sheets and show the frame the frame times give it."""
        done = run([self.tool, "--segment", video, folder] + list(fps_args))
        self.assertEqual(done.returncode, 0, done.stderr)
        masks = zentro_reader.open_masks(folder)
        meta = json.loads(done.stdout)
        self.assertEqual((masks.fps, masks.n, masks.w, masks.h), (meta["fps"], meta["n"], meta["w"], meta["h"]))

        # Cells cut by reshaping FFmpeg's decode of each sheet, not by the
        # reader's per-slot offsets.
        per_sheet = masks.cols * masks.rows
        self.assertEqual(len(masks.sheets), -(-masks.n // per_sheet))
        cells = []
        for name in masks.sheets:
            stream, gray, alpha = decode_sheet(os.path.join(folder, name))
            self.assertEqual(stream["pix_fmt"], "ya8", name)
            self.assertEqual((stream["width"], stream["height"]), (masks.cols * masks.tw, masks.rows * masks.th))
            self.assertTrue((gray == 255).all(), name)
            cells.extend(alpha.reshape(masks.rows, masks.th, masks.cols, masks.tw)
                         .transpose(0, 2, 1, 3).reshape(per_sheet, masks.th, masks.tw))
        read = list(masks)
        self.assertEqual(len(read), masks.n)
        for i, mask in enumerate(read):
            self.assertEqual(mask.shape, (masks.th, masks.tw))
            self.assertEqual(mask.dtype, numpy.uint8)
            self.assertTrue(numpy.array_equal(mask, cells[i]), "slot %d" % i)
        for i in range(masks.n, len(cells)):
            self.assertFalse(cells[i].any(), "cell %d after the last slot is not empty" % i)

        # Slots filled by one frame are copies of one mask; neighbouring
        # frames of these clips differ. at(t) of a frame's time is its mask.
        times = frame_times(video)
        frame_of_slot = expected_frame_of_slots(times, masks.fps)
        self.assertEqual(len(frame_of_slot), masks.n)
        first_slot = {}
        for i, j in enumerate(frame_of_slot):
            first_slot.setdefault(j, i)
            if i and frame_of_slot[i - 1] == j:
                self.assertTrue(numpy.array_equal(read[i], read[i - 1]), "slots %d, %d of frame %d" % (i - 1, i, j))
            elif i:
                self.assertFalse(numpy.array_equal(read[i], read[i - 1]), "slot %d starts frame %d" % (i, j))
        for j, i in first_slot.items():
            self.assertTrue(numpy.array_equal(masks.at(times[j]), read[i]), "frame %d at %.3f s" % (j, times[j]))
            self.assertTrue(numpy.array_equal(masks.at(masks.time_of(i)), read[i]))
        self.assertTrue(read[-1].any())
        with self.assertRaises(IndexError):
            masks.at(masks.n / masks.fps)
        with self.assertRaises(IndexError):
            masks.mask(-1)
        return frame_of_slot

    def test_every_slot_of_a_real_clip(self):
        video = os.path.join(self.media, "video", "pose_squats.mp4")
        require(os.path.exists(video), video)
        frame_of_slot = self.check_every_slot(video, os.path.join(self.scratch, "squats"))
        self.assertEqual(len(frame_of_slot), 193)  # 65 frames at 5 fps: three slots a frame after the first

    def test_irregular_frame_times(self):
        # Eight frames of a dancer at uneven times: gaps, frames within half a
        # slot of the last one (skipped), a frame on a half slot.
        source = os.path.join(self.media, "video", "pose_1.mp4")
        require(os.path.exists(source), source)
        times = [0, 0.1, 0.5, 0.52, 0.55, 1.3, 1.31, 1.6]
        pts = "+".join("%g*eq(N,%d)" % (t, n) for n, t in enumerate(times) if t)
        clip = os.path.join(self.scratch, "uneven.mkv")
        made = run(["ffmpeg", "-v", "error", "-i", source, "-vf",
                    "select='not(mod(n,12))',scale=192:192,setpts='(%s)/TB'" % pts, "-frames:v", str(len(times)),
                    "-c:v", "ffv1", "-fps_mode", "passthrough", "-enc_time_base", "1/1000", "-y", clip])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(frame_times(clip), times)
        frame_of_slot = self.check_every_slot(clip, os.path.join(self.scratch, "uneven"), ["10"])
        self.assertEqual(frame_of_slot, [0, 1, 2, 2, 2, 2, 4, 5, 5, 5, 5, 5, 5, 5, 7, 7, 7])

    def test_report_of_the_photos_round_trips(self):
        photos = os.path.join(self.media, "photos")
        require(os.path.isdir(photos), photos)
        reports = []
        for args in (["--lips", photos], [os.path.join(photos, "two_people.jpg")]):
            done = run([self.tool] + args)
            self.assertEqual(done.returncode, 0, done.stderr)
            report = zentro_reader.read_report(done.stdout)
            reports.append(report)
            self.assertEqual(zentro_reader.write_report(report).encode("utf-8"), done.stdout)
            path = os.path.join(self.scratch, "report.json")
            with open(path, "wb") as f:
                f.write(done.stdout)
            self.assertEqual(zentro_reader.read_report(path), report)
            document = json.loads(done.stdout)
            self.assertEqual(len(report), len(document))
            for record, raw in zip(report, document):
                self.assertEqual(record.file, raw["file"])
                for face, numbers in zip(record.faces, raw["faces"]):
                    self.assertEqual(list(face[:4]), numbers[:4])
                    self.assertEqual(face.yaw, None if numbers[4] == -999 else numbers[4])
                    self.assertEqual(face.pitch, None if numbers[5] == -999 else numbers[5])
                    self.assertEqual(face.estimated, len(numbers) == 7 and numbers[6] == -2)
                    self.assertEqual(face.lips, numbers[6] if len(numbers) == 7 and numbers[6] >= 0 else None)
        # The lip run holds the estimated head of the partly visible person.
        self.assertTrue(reports[0].lips)
        self.assertTrue(any(f.estimated for r in reports[0] for f in r.faces))
        self.assertFalse(reports[1].lips)


if __name__ == "__main__":
    unittest.main()
