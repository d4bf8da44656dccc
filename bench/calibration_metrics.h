// Scores of person masks against hand-made truth, at one size (the cell).
// Masks are 8-bit (255 = person), truth is alpha in 0..1 as float; both are
// w * h values, rows packed. A pixel counts as person when the mask is at
// least 128 (p >= 0.5) or the truth at least 0.5. Header-only so the unit
// tests can include it without the bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zentro::bench {

using Mask8 = std::vector<uint8_t>;
using Alpha = std::vector<float>;

inline bool isPerson(uint8_t m) { return m >= 128; }
inline bool isPerson(float a) { return a >= 0.5f; }

// Intersection over union of the person pixels; 1 when both are empty.
template <typename A, typename B>
double maskIou(const std::vector<A>& a, const std::vector<B>& b) {
  size_t both = 0, either = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    bool x = isPerson(a[i]), y = isPerson(b[i]);
    both += x && y;
    either += x || y;
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

// Share of the truth's person pixels that the mask has too (recall); 1 when
// the truth has none. Unlike IoU it does not fall for people the truth leaves
// out (the spectators of a clip annotated for its one dancer).
inline double truthCovered(const Mask8& mask, const Alpha& truth) {
  size_t both = 0, person = 0;
  const size_t n = std::min(mask.size(), truth.size());
  for (size_t i = 0; i < n; ++i) {
    bool y = isPerson(truth[i]);
    person += y;
    both += y && isPerson(mask[i]);
  }
  return person ? static_cast<double>(both) / static_cast<double>(person) : 1.0;
}

// Mean of |mask / 255 - truth| over the pixels; 0 for empty input.
inline double meanAbsDifference(const Mask8& mask, const Alpha& truth) {
  const size_t n = std::min(mask.size(), truth.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::fabs(mask[i] / 255.0 - truth[i]);
  return n ? sum / static_cast<double>(n) : 0.0;
}

// Boundary F-measure of a w x h mask against the truth: the boundary pixels
// of each (person pixels with a 4-neighbour that is not; the picture's outer
// rows and columns never count, so a person cut by the frame has no boundary
// there) are matched when the other has a boundary pixel
// within `tolerance` pixels (a square window); precision is the share of the
// mask's boundary matched, recall the truth's, F their harmonic mean. 1 when
// neither has a boundary, 0 when only one has.
template <typename A>
std::vector<uint8_t> boundaryOf(const std::vector<A>& m, int w, int h) {
  std::vector<uint8_t> edge(static_cast<size_t>(w) * h, 0);
  if (m.size() < static_cast<size_t>(w) * h) return edge;
  auto at = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && isPerson(m[static_cast<size_t>(y) * w + x]);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      edge[static_cast<size_t>(y) * w + x] = at(x, y) &&
                                             !(at(x - 1, y) && at(x + 1, y) && at(x, y - 1) && at(x, y + 1)) && x > 0 &&
                                             y > 0 && x < w - 1 && y < h - 1;
    }
  }
  return edge;
}

inline double boundaryF(const Mask8& mask, const Alpha& truth, int w, int h, int tolerance = 2) {
  const std::vector<uint8_t> a = boundaryOf(mask, w, h), b = boundaryOf(truth, w, h);
  // Share of the boundary pixels of `from` with one of `to` in reach.
  auto matched = [&](const std::vector<uint8_t>& from, const std::vector<uint8_t>& to, size_t& count) {
    size_t hit = 0;
    count = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!from[static_cast<size_t>(y) * w + x]) continue;
        ++count;
        bool found = false;
        for (int v = std::max(0, y - tolerance); v <= std::min(h - 1, y + tolerance) && !found; ++v) {
          for (int u = std::max(0, x - tolerance); u <= std::min(w - 1, x + tolerance) && !found; ++u) {
            found = to[static_cast<size_t>(v) * w + u] != 0;
          }
        }
        hit += found;
      }
    }
    return count ? static_cast<double>(hit) / static_cast<double>(count) : 0.0;
  };
  size_t na = 0, nb = 0;
  const double precision = matched(a, b, na), recall = matched(b, a, nb);
  if (na == 0 && nb == 0) return 1.0;
  if (na == 0 || nb == 0 || precision + recall == 0) return 0.0;
  return 2 * precision * recall / (precision + recall);
}

// Whether a mask (or truth) has no person pixel.
template <typename A>
bool isEmptyMask(const std::vector<A>& mask) {
  return std::none_of(mask.begin(), mask.end(), [](A m) { return isPerson(m); });
}

// Temporal figures of a mask sequence against the truth of the same frames.
// A change is a step of more than 64 (of 255) between consecutive masks; the
// truth steps when it moves by more than 64 / 255.
struct FlickerFigures {
  double changes = NAN;       // mean share of mask pixels that change
  double truthChanges = NAN;  // the same share for the truth
  double flicker = NAN;       // mean share of pixels that change where the truth holds still
};

inline FlickerFigures flickerOf(const std::vector<Mask8>& masks, const std::vector<Alpha>& truth) {
  FlickerFigures f;
  const size_t frames = std::min(masks.size(), truth.size());
  if (frames < 2) return f;
  double changes = 0, truthChanges = 0, flicker = 0;
  for (size_t t = 1; t < frames; ++t) {
    const Mask8 &m0 = masks[t - 1], &m1 = masks[t];
    const Alpha &a0 = truth[t - 1], &a1 = truth[t];
    const size_t n = std::min({m0.size(), m1.size(), a0.size(), a1.size()});
    size_t c = 0, tc = 0, fc = 0;
    for (size_t i = 0; i < n; ++i) {
      bool maskSteps = std::abs(static_cast<int>(m1[i]) - static_cast<int>(m0[i])) > 64;
      bool truthSteps = std::fabs(a1[i] - a0[i]) > 64.0f / 255.0f;
      c += maskSteps;
      tc += truthSteps;
      fc += maskSteps && !truthSteps;
    }
    const double px = n ? static_cast<double>(n) : 1.0;
    changes += c / px;
    truthChanges += tc / px;
    flicker += fc / px;
  }
  const double steps = static_cast<double>(frames - 1);
  f.changes = changes / steps;
  f.truthChanges = truthChanges / steps;
  f.flicker = flicker / steps;
  return f;
}

// Lag of a smoothed sequence: its IoU with the unsmoothed masks of the same
// frames, mean and worst. Next to it, the IoU of the unsmoothed masks with
// those one frame later, i.e. what a mask one sample late scores.
struct LagFigures {
  double meanIou = NAN, worstIou = NAN;
  double lateMeanIou = NAN, lateWorstIou = NAN;
};

inline LagFigures lagOf(const std::vector<Mask8>& smoothed, const std::vector<Mask8>& unsmoothed) {
  LagFigures f;
  const size_t frames = std::min(smoothed.size(), unsmoothed.size());
  if (frames == 0) return f;
  double sum = 0, worst = 1;
  for (size_t t = 0; t < frames; ++t) {
    double iou = maskIou(smoothed[t], unsmoothed[t]);
    sum += iou;
    worst = std::min(worst, iou);
  }
  f.meanIou = sum / static_cast<double>(frames);
  f.worstIou = worst;
  if (frames < 2) return f;
  sum = 0;
  worst = 1;
  for (size_t t = 1; t < frames; ++t) {
    double iou = maskIou(unsmoothed[t - 1], unsmoothed[t]);
    sum += iou;
    worst = std::min(worst, iou);
  }
  f.lateMeanIou = sum / static_cast<double>(frames - 1);
  f.lateWorstIou = worst;
  return f;
}

// One step of a temporal smoothing replayed on unsmoothed masks, to try
// settings the service does not offer: each value p (mask / 255) is pulled
// towards the last smoothed value by pull, the pull fading linearly to nothing
// as the two differ by fade or more (fade infinite: a plain running mean).
// previous holds the last smoothed values; a size change starts afresh.
inline Mask8 smoothStep(const Mask8& raw, float pull, float fade, std::vector<float>& previous) {
  const bool continues = previous.size() == raw.size();
  previous.resize(raw.size());
  Mask8 out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    float p = raw[i] / 255.0f;
    if (continues) {
      float last = previous[i];
      float k = pull * std::max(0.0f, 1.0f - std::fabs(p - last) / fade);
      p += (last - p) * k;
    }
    previous[i] = p;
    out[i] = static_cast<uint8_t>(std::lround(255.0f * p));
  }
  return out;
}

// Area resampling of w x h values to tw x th: each output value is the mean
// of the input area it covers (fractional pixels weighted by their share),
// so a hard-edged truth keeps its exact coverage at the cell size. Enlarging
// repeats values. Sizes of 0 give an empty result.
inline Alpha resampleArea(const Alpha& src, int w, int h, int tw, int th) {
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0 || src.size() < static_cast<size_t>(w) * h) return {};
  struct Weight {
    int i;
    double w;
  };
  // Input indices and weights (summing to 1) of every output index.
  auto weights = [](int n, int m) {
    std::vector<std::vector<Weight>> out(static_cast<size_t>(m));
    const double scale = static_cast<double>(n) / m;
    for (int j = 0; j < m; ++j) {
      double lo = j * scale, hi = (j + 1) * scale;
      for (int i = static_cast<int>(lo); i < n && i < hi; ++i) {
        double part = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
        if (part > 1e-12) out[static_cast<size_t>(j)].push_back({i, part / scale});
      }
    }
    return out;
  };
  const auto xs = weights(w, tw), ys = weights(h, th);
  std::vector<double> rows(static_cast<size_t>(tw) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < tw; ++x) {
      double s = 0;
      for (const Weight& k : xs[static_cast<size_t>(x)]) s += k.w * src[static_cast<size_t>(y) * w + k.i];
      rows[static_cast<size_t>(y) * tw + x] = s;
    }
  }
  Alpha out(static_cast<size_t>(tw) * th);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      double s = 0;
      for (const Weight& k : ys[static_cast<size_t>(y)]) s += k.w * rows[static_cast<size_t>(k.i) * tw + x];
      out[static_cast<size_t>(y) * tw + x] = static_cast<float>(std::clamp(s, 0.0, 1.0));
    }
  }
  return out;
}

}  // namespace zentro::bench
