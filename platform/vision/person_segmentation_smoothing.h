// Temporal smoothing of the person segmenter's masks, as a switch so the
// benches can measure flicker and lag with and without it. Smoothing is on
// in makePersonSegmenter(). The matting network's recurrent state already
// keeps its masks steadier than the smoothed selfie masks were on the
// calibration clips (0.015 of the pixels flicker unsmoothed against 0.057),
// but on a slowly panned still (bench "segment") its unsmoothed masks
// flicker a little more than the smoothed selfie masks did (pose.jpg 0.0030
// against 0.0025); smoothed they flicker less (0.0023) and lag little (IoU
// 0.992 with the unsmoothed masks on the dancer, a mask one sample late
// scores 0.927), at a cost of 0.001 in IoU on the clips.
#pragma once

#include <memory>

#include "platform/vision/person_segmentation.h"

namespace zentro {

// The longer side of the matting network's input. Larger inputs find small
// people (bench/calibration/figures-input-size.md: people of 160-250 px at
// 720p score IoU 0.39 at 256, 0.60 at 384, 0.74 at 448, 0.89 at 512), but
// they cost 2.3x (384) to 4x (512) the arithmetic a sample and grow the
// runtime's buffers with the input (a 4K run: about 345 MiB at 512), more
// than a segment run can spend today; ZENTRO_MATTING_SIZE runs other sizes.
constexpr int kMattingLongSide = 256;

// Extra runs of the recurrent part on the first frame of a sequence before
// its mask is kept, so that it does not start from the zero state. At 512
// (figures-input-size.md) three of them raise the photo set from 0.912 to
// 0.917 and the small people of the composites from 0.888 to 0.904; at 256
// they gain nothing (photos 0.898 -> 0.900 with one photo's mask lost,
// composites -0.003 to +0.02): there the empty first seconds come from the
// input size, not the state. Off at the input in use.
constexpr int kMattingWarmRuns = 0;

struct SegmentationSmoothing {
  bool enabled = true;
  int longSide = kMattingLongSide;  // of the network input; benches compare others
  int warmRuns = kMattingWarmRuns;  // on the first frame; benches compare others
};

std::unique_ptr<PersonSegmenter> makePersonSegmenter(const SegmentationSmoothing& smoothing);

// The input's longer side of makePersonSegmenter(): kMattingLongSide, or for
// benches that compare sizes of the whole tool the environment's
// ZENTRO_MATTING_SIZE (32 to 4096; anything else is ignored).
int mattingLongSideSetting();

}  // namespace zentro
