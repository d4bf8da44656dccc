/*
 * Builds short synthetic clips with a known alpha by pasting cut-out people onto still backgrounds
 * under a slow pan and zoom. Loading keeps the matted photos that show a whole standing body,
 * planning draws the clips from a fixed seed, and rendering computes one frame from its arguments
 * alone, so frames may be rendered in any order. Plans refer to people and backgrounds by index,
 * so a plan is meaningful only with the source it was made from.
 */
#include "bench/calibration_composites.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/calibration_samples.h"
#include "platform/image/image.h"

namespace fs = std::filesystem;

namespace zentro::bench {

namespace {

// The clips depend on this seed and on the order and number of draws in compositePlans; an added
// draw changes the picks after it.
constexpr uint32_t kSeed = 20261219;

// A whole standing body: a box at least twice as tall as wide, of at least
// 120 px, the person filling a quarter of it, not cut by the photo's top,
// and narrow at the bottom row (feet, not a body cut at the waist).
std::optional<Cutout> wholeBody(const cv::Mat& bgr, const cv::Mat& alpha, const std::string& name) {
  const int w = alpha.cols, h = alpha.rows;
  int x0 = w, x1 = -1, y0 = h, y1 = -1;
  size_t area = 0;
  for (int y = 0; y < h; ++y) {
    const float* row = alpha.ptr<float>(y);
    int count = 0;
    for (int x = 0; x < w; ++x) count += row[x] >= 0.5f;
    // Such a row neither stretches the box nor adds to the area, so a lone speck above the head
    // does not make the body look taller.
    if (count < 2) continue;  // stray pixels
    area += static_cast<size_t>(count);
    y0 = std::min(y0, y);
    y1 = y;
    for (int x = 0; x < w; ++x) {
      if (row[x] < 0.5f) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
    }
  }
  if (y1 < 0) return std::nullopt;
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  // A box 100 wide and 240 tall passes the shape test and then needs at least 6000 of its 24000
  // pixels covered.
  if (bh < 120 || bh < 2 * bw || y0 == 0 || static_cast<double>(area) < 0.25 * bw * bh) return std::nullopt;
  int bottom = 0;
  for (int x = 0; x < w; ++x) bottom += alpha.at<float>(y1, x) >= 0.5f;
  if (bottom > 0.6 * bw) return std::nullopt;
  // The box is measured at alpha 0.5, so the margin keeps the softer edge outside it. At the
  // photo's border the margin shrinks, which is why the person's position is stored relative to
  // the crop.
  const int margin = 3, left = std::max(0, x0 - margin), top = std::max(0, y0 - margin);
  const cv::Rect crop(left, top, std::min(w, x1 + 1 + margin) - left, std::min(h, y1 + 1 + margin) - top);
  Cutout c;
  c.photo = name;
  // A plain sub-matrix would keep the whole photo in memory; the clone holds just the crop.
  c.bgr = bgr(crop).clone();
  c.alpha = alpha(crop).clone();
  c.personTop = y0 - crop.y;
  // One past the last row, so bottom minus top is the height: rows 10 to 249 with the crop
  // starting at 7 give 3 and 243, a height of 240.
  c.personBottom = y1 + 1 - crop.y;
  c.personCentre = (x0 + x1 + 1) / 2.0 - crop.x;
  return c;
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Where a path is at frame f: 0 before its move, 1 after.
double pathShare(const PersonPath& p, int f) {
  // An empty or reversed range becomes a jump at moveTo, which also avoids dividing by zero.
  // Otherwise a move from 30 to 60 is at 0.5 in frame 45.
  if (p.moveTo <= p.moveFrom) return f >= p.moveTo ? 1.0 : 0.0;
  return std::clamp(static_cast<double>(f - p.moveFrom) / (p.moveTo - p.moveFrom), 0.0, 1.0);
}

// Pastes the cutout with its feet at (x, y) of the frame, its person box
// `height` tall, feathered by a pixel; alpha gathers the union.
void pasteCutout(const Cutout& c, double x, double y, double height, cv::Mat& bgr, cv::Mat& alpha) {
  // Scaled by the person box, not the crop: a 240 px person in a 246 px crop, asked for at 120,
  // gives 0.5 and a 123 px high cutout. wholeBody guarantees that the divisor is not zero.
  const double s = height / (c.personBottom - c.personTop);
  const int cw = std::max(1, static_cast<int>(std::lround(c.bgr.cols * s))),
            ch = std::max(1, static_cast<int>(std::lround(c.bgr.rows * s)));
  const int interpolation = s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR;
  cv::Mat person, a;
  cv::resize(c.bgr, person, cv::Size(cw, ch), 0, 0, interpolation);
  cv::resize(c.alpha, a, cv::Size(cw, ch), 0, 0, interpolation);
  cv::blur(a, a, cv::Size(3, 3));
  // Uses the rounded size over the original one instead of s, so the anchor matches the cutout as
  // actually resized.
  const int left = static_cast<int>(std::lround(x - c.personCentre * cw / static_cast<double>(c.bgr.cols)));
  const int top = static_cast<int>(std::lround(y - c.personBottom * ch / static_cast<double>(c.bgr.rows)));
  // Starts inside the cutout when it begins above the frame: top = -50 starts at row 50. The
  // columns are clipped the same way, so people may lie partly or wholly outside.
  for (int v = std::max(0, -top); v < ch && top + v < bgr.rows; ++v) {
    const uint8_t* from = person.ptr<uint8_t>(v);
    const float* share = a.ptr<float>(v);
    uint8_t* to = bgr.ptr<uint8_t>(top + v);
    float* union_ = alpha.ptr<float>(top + v);
    for (int u = std::max(0, -left); u < cw && left + u < bgr.cols; ++u) {
      const float k = std::clamp(share[u], 0.0f, 1.0f);
      if (k <= 0) continue;
      for (int ch3 = 0; ch3 < 3; ++ch3) {
        float p = from[3 * u + ch3] * k + to[3 * (left + u) + ch3] * (1 - k);
        to[3 * (left + u) + ch3] = static_cast<uint8_t>(std::lround(std::clamp(p, 0.0f, 255.0f)));
      }
      // Multiplies what each layer lets through, so two layers of 0.5 give 0.75 and the result
      // never exceeds 1.
      union_[left + u] = 1 - (1 - union_[left + u]) * (1 - k);
    }
  }
}

}  // namespace

CompositeSource loadCompositeSource(const fs::path& photos, const fs::path& backgrounds) {
  CompositeSource source;
  // An unreadable background is skipped, so the indices depend on which files were loaded.
  for (const char* name : {"building.jpg", "home.jpg", "board.jpg"}) {
    cv::Mat bg = cv::imread((backgrounds / name).string(), cv::IMREAD_COLOR);
    if (!bg.empty()) source.backgrounds.push_back(bg);
  }
  for (const Sample& s : pairSamples(photos / "Training_Images", photos / "Ground_Truth")) {
    if (s.truth.empty()) continue;
    cv::Mat bgr = cv::imread(s.image.string(), cv::IMREAD_COLOR);
    std::optional<Image> mask = decodeImageFile(s.truth.string());
    if (bgr.empty() || !mask) continue;
    Alpha a = truthAlpha(*mask, TruthKind::graded);
    // A header over a's own buffer, without a copy, so a must stay alive until the resize below
    // has read it.
    cv::Mat alpha(mask->height, mask->width, CV_32F, a.data());
    cv::Mat atPhoto;
    // wholeBody applies one crop to both photo and alpha, so they must have the same size.
    cv::resize(alpha, atPhoto, bgr.size(), 0, 0, cv::INTER_LINEAR);
    if (std::optional<Cutout> c = wholeBody(bgr, atPhoto, s.image.filename().string()))
      source.standing.push_back(std::move(*c));
  }
  return source;
}

std::vector<CompositePlan> compositePlans(const CompositeSource& source) {
  std::vector<CompositePlan> plans;
  // pick takes a remainder by the list size, which must not be zero.
  if (source.standing.empty() || source.backgrounds.empty()) return plans;
  std::mt19937 random(kSeed);
  // Uniform in [lo, hi) from the raw generator (the standard distributions
  // differ between libraries).
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // People tall in their photo for the near, large ones (less enlarged).
  std::vector<size_t> tall(source.standing.size());
  for (size_t i = 0; i < tall.size(); ++i) tall[i] = i;
  // Sorts indices, not cutouts, so the results still point into source.standing; the stable sort
  // keeps equal heights in loading order.
  std::stable_sort(tall.begin(), tall.end(), [&](size_t a, size_t b) {
    const Cutout &x = source.standing[a], &y = source.standing[b];
    return x.personBottom - x.personTop > y.personBottom - y.personTop;
  });
  // Keeps the tallest third but at least one: 10 people leave 3, and 2 leave 1.
  tall.resize(std::max<size_t>(1, tall.size() / 3));
  // Each call makes four draws in separate statements, which fixes their order.
  auto base = [&](const std::string& name, const std::string& group, int frames) {
    CompositePlan p;
    p.name = name;
    p.group = group;
    p.frames = frames;
    p.background = pick(source.backgrounds.size());
    p.panX = uniform(-60, 60);
    p.panY = uniform(-20, 20);
    p.zoom0 = 1.0;
    p.zoom1 = uniform(0.96, 1.05);
    return p;
  };
  for (int height : {90, 120, 160, 200, 250, 320}) {
    for (char which : {'a', 'b'}) {
      const std::string group = "standing " + std::to_string(height) + " px";
      CompositePlan p = base(group + " (" + which + ")", group, 3 * kCompositeFps);
      p.standingHeight = height;
      PersonPath person;
      person.cutout = pick(source.standing.size());
      person.x0 = person.x1 = uniform(0.25, 0.75) * kCompositeWidth;
      // Taller people stand lower in the frame, as nearer ones would: before the random shift the
      // feet are at 475 for 90 px and 590 for 320 px.
      person.y0 = person.y1 = std::min(kCompositeHeight - 30.0, 430 + 0.5 * height + uniform(-30, 30));
      person.height0 = person.height1 = height;
      p.people.push_back(person);
      plans.push_back(p);
    }
  }
  {
    CompositePlan p = base("walker 450 px", "walker 450 px", 4 * kCompositeFps);
    PersonPath person;
    person.cutout = tall[pick(tall.size())];
    person.x0 = 80;
    person.x1 = kCompositeWidth - 80;
    person.y0 = person.y1 = 660;
    person.height0 = person.height1 = 450;
    // The move ends exactly on the last frame, since frames count from 0.
    person.moveTo = p.frames - 1;
    person.bob = 4;
    p.people.push_back(person);
    plans.push_back(p);
  }
  {
    CompositePlan p = base("approach 200 -> 800 px", "approach 200 -> 800 px", 4 * kCompositeFps);
    PersonPath person;
    person.cutout = tall[pick(tall.size())];
    person.x0 = 560;
    person.x1 = 700;
    person.y0 = 560;
    person.y1 = 860;  // the feet leave the frame's bottom
    person.height0 = 200;
    person.height1 = 800;
    person.moveTo = p.frames - 1;
    person.bob = 3;
    p.people.push_back(person);
    plans.push_back(p);
  }
  {
    // Still for a second, out to 70% beyond the right edge in the next, held.
    CompositePlan p = base("leaving the frame", "leaving the frame", 3 * kCompositeFps);
    PersonPath person;
    person.cutout = tall[pick(tall.size())];
    person.x0 = 900;
    person.x1 = kCompositeWidth + 0.2 * 400;
    person.y0 = person.y1 = 650;
    person.height0 = person.height1 = 400;
    person.moveFrom = kCompositeFps;
    // pathShare stays at 1 from here on, which holds the end position for the last second.
    person.moveTo = 2 * kCompositeFps;
    person.bob = 4;
    p.people.push_back(person);
    plans.push_back(p);
  }
  {
    CompositePlan p = base("near 420 px, far 110 px", "two people", 3 * kCompositeFps);
    PersonPath near, far;
    near.cutout = tall[pick(tall.size())];
    near.x0 = near.x1 = 430;
    near.y0 = near.y1 = 690;
    near.height0 = near.height1 = 420;
    far.cutout = pick(source.standing.size());
    far.x0 = far.x1 = 930;
    far.y0 = far.y1 = 470;
    far.height0 = far.height1 = 110;
    // People are pasted in list order, so the far one goes first and the near one covers it where
    // they overlap.
    p.people.push_back(far);
    p.people.push_back(near);
    plans.push_back(p);
  }
  return plans;
}

void renderComposite(const CompositeSource& source, const CompositePlan& plan, int f, cv::Mat& bgr, cv::Mat& alpha) {
  const cv::Mat& bg = source.backgrounds[plan.background % source.backgrounds.size()];
  // A clip of one frame would otherwise divide by zero.
  const double t = plan.frames > 1 ? static_cast<double>(f) / (plan.frames - 1) : 0.0;
  const double zoom = lerp(plan.zoom0, plan.zoom1, t);
  // Scene coordinates are the frame's at the clip's middle without zoom; the
  // still covers the frame with room for the pan and zoom.
  const double fill =
      1.12 * std::max(static_cast<double>(kCompositeWidth) / bg.cols, static_cast<double>(kCompositeHeight) / bg.rows);
  // The pan is centred on the middle of the clip: a panX of 60 runs from -30 to 30.
  const double panX = plan.panX * (t - 0.5), panY = plan.panY * (t - 0.5);
  const double cx = kCompositeWidth / 2.0, cy = kCompositeHeight / 2.0;
  // Frame pixel q from still pixel b: q = c + (b - still centre) * fill * zoom - pan * zoom.
  const double s = fill * zoom;
  cv::Matx23d toFrame(s, 0, cx - bg.cols / 2.0 * s - panX * zoom, 0, s, cy - bg.rows / 2.0 * s - panY * zoom);
  cv::warpAffine(bg, bgr, toFrame, cv::Size(kCompositeWidth, kCompositeHeight), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  // Starts empty for each frame, because pasteCutout adds to what is already there.
  alpha = cv::Mat::zeros(kCompositeHeight, kCompositeWidth, CV_32F);
  for (const PersonPath& p : plan.people) {
    const double k = pathShare(p, f);
    // Depends on the frame alone, so the bobbing continues while a path is held.
    const double bob = p.bob * std::fabs(std::sin(2 * M_PI * f / kCompositeFps));  // two steps a second
    // The same pan and zoom as the background's, so a standing person stays fixed to the scene:
    // 100 px right of the centre, with a pan of 20 and a zoom of 1.05, lands 84 px right of it.
    const double x = cx + (lerp(p.x0, p.x1, k) - cx - panX) * zoom;
    const double y = cy + (lerp(p.y0, p.y1, k) - bob - cy - panY) * zoom;
    pasteCutout(source.standing[p.cutout % source.standing.size()], x, y, lerp(p.height0, p.height1, k) * zoom, bgr,
                alpha);
  }
}

}  // namespace zentro::bench
