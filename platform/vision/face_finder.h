// Finding faces in one RGB image with the face models: detector passes over
// square windows (whole image and tiles), the face mesh on each candidate
// (face-present check, 468 points) and the head angles from the mesh.
// Everything is in image pixels, origin top-left, y down.
//
//   FaceModelsResult loaded = loadFaceModels(0);
//   FaceImage image = makeFaceImage(rgb);
//   std::optional<std::vector<FoundFace>> faces = findFaces(*loaded.models, image, true);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/vision/face_detection.h"
#include "platform/vision/face_geometry.h"
#include "platform/vision/face_mesh.h"
#include "platform/image/image.h"
#include "platform/nn/nn_runner.h"
#include "platform/nn/nn_shelf.h"

namespace zentro {

struct FaceDetector {
  NnModelHandle model;
  int inputSize = 0;  // square input side
  std::vector<FaceAnchor> anchors;
  size_t boxesOutput = 0;   // anchors x 16 values
  size_t logitsOutput = 0;  // anchors x 1 score logit
};

// The loaded models and the canonical face. A model runs one inference at a
// time: callers on several threads need their own FaceModels or a lock.
struct FaceModels {
  FaceDetector fullRange;       // 192x192, faces near and far
  FaceDetector shortRange;      // 128x128, faces close to the camera
  NnModelHandle mesh;           // 192x192 crop -> 468 points and a face-present logit
  CanonicalFace canonical;      // loaded with the mesh
  std::vector<int> meshMirror;  // mirrorPartners of the canonical face
};

struct FaceModelsResult {
  std::unique_ptr<FaceModels> models;  // null on failure
  std::string error;
};

// Loads the embedded models; threads as for loadTfliteModel (1: the calling
// thread, 0: the shared pool).
FaceModelsResult loadFaceModels(int threads);

// The two halves of loadFaceModels, for callers that load the mesh only when
// they need it: the detectors, and the mesh with the canonical face. Each
// returns the error, empty on success, and fills its part of models.
std::string loadFaceDetectors(FaceModels& models, int threads);
std::string loadFaceMesh(FaceModels& models, int threads);

// A rectangle of the picture at a level finer than the base, in that level's
// pixels (inside its size); no image when it cannot be had.
using FaceRegionReader = std::function<std::optional<Image>(int level, int left, int top, int width, int height)>;

// The picture at a base level (the full image, or a reduced decode of it at
// 2^-baseLevel) and halved copies of it (area-averaged), so that no crop or
// window samples with a step of more than two source pixels. Coordinates are
// always those of the full picture (width x height). A level finer than the
// base is read through `region`, one rectangle per crop. The image must
// outlive this; copies are made on first use.
struct FaceImage {
  const Image* image = nullptr;  // the base level
  int width = 0, height = 0;     // the full picture
  int baseLevel = 0;
  // halves[i]: the base scaled by 2^-(i+1). A deque, so that a level made
  // later does not move the ones callers already point at.
  std::deque<Image> halves;
  FaceRegionReader region;    // with baseLevel > 0
};

FaceImage makeFaceImage(const Image& image);
// The base is the picture at 2^-baseLevel, each side ceil(full / 2^baseLevel).
FaceImage makeScaledFaceImage(const Image& base, int baseLevel, int fullWidth, int fullHeight, FaceRegionReader region);

// One detector pass: the window scaled onto the model input, the model run,
// detections scoring at least minScore mapped back to image pixels (not yet
// suppressed). False when the model or an image operation fails.
bool detectInWindow(FaceDetector& detector, FaceImage& image, const FaceWindow& window, float minScore,
                    std::vector<FaceDetection>& out);

// Runs the mesh model on the crop. With mirror (a vertex permutation, see
// mirrorPartners) it also runs on the crop mirrored left to right and averages
// both, so that a mirrored photo gives the mirrored mesh. No mesh when the
// model or an image operation fails.
std::optional<FaceMesh> runFaceMesh(NnModel& mesh, FaceImage& image, const FaceCrop& crop,
                                    std::span<const int> mirror = {});

// How findFaces searches: the whole image letterboxed through both detectors
// (the full-range one loses faces filling over ~85% of the frame), then the
// full-range detector over overlapping tiles (2 x 2 on a 4:3 photo), so that a
// face of 1/16 of the longer side reaches ~20 input pixels; the whole-image
// pass misses faces under ~12. Where that leaves faces of smallestFace pixels
// under smallestFaceInput, finer tile passes follow, evenly spaced in scale,
// each keeping only the boxes the coarser pass could not resolve, and each
// searching only the tiles where a coarser pass (or a neighbouring tile) left
// a trace of a face and that are not settled (see tracedTiles and
// faceTileSettled). On the mosaics of bench "mosaic" a trace score of 0.2, or
// traces up to 2.2 times the longest box, lost faces that 0.1 and 3 keep; the
// finer passes without traces also found a coat's buttons. Scores measured
// on the test photos: real faces 0.69..0.95, the rest below 0.55
// (boxes only) and all below 0.35 mesh presence once the detector's 0.5 is
// passed, against >= 0.98 for real faces.
struct FaceSearchSettings {
  float minScore = 0.5f;           // detector score of a candidate
  float minScoreBoxesOnly = 0.6f;  // the same without the mesh check
  float iouThreshold = 0.3f;       // weighted suppression across all passes
  double tileSide = 0.6;           // tile side, fraction of the image's longer side
  double tileOverlap = 0.25;       // overlap of neighbouring tiles, fraction of the tile side
  double edgeMargin = 4;           // model-input pixels: boxes this close to an inner tile edge are cut faces
  double minFaceSide = 12;         // model-input pixels: smaller boxes are below what the detector resolves
  double cropScale = 1.5;          // mesh crop side over the longer detection box side
  float minPresence = 0.5f;        // mesh face-present score of a confirmed face
  double smallestFace = 20;        // image pixels: the smallest box side searched for at any size; 0: no floor
  double smallestFaceInput = 14;   // model-input pixels such a face reaches in the finest pass
  double maxPassRatio = 2.25;      // step of a tile pass over that of the next finer one, at most
  double bandOverlap = 1.25;       // a finer pass also keeps boxes up to this much over the coarser one's floor
  float traceScore = 0.1f;         // detector score of a trace of a face, which finer passes search around
  double traceSideRatio = 3;       // traces up to this times a finer pass's longest box call for its tiles
  double minDetail = 3.0;          // gray levels: a tile whose level differs less from the next coarser is settled
  // Detector score that stands for a face the mesh does not confirm: the
  // mesh's presence falls to 0..0.5 on many profiles (detector 0.63..0.94
  // on Pointing'04), while everything else on the test photos scores below
  // 0.55.
  float minScoreUnconfirmed = 0.75f;
};

// One tile pass of the full-range detector: `step` image pixels a model-input
// pixel, its tiles, and the longest box side it keeps (boxes as long or longer
// are the coarser passes'; infinite in the first pass).
struct FaceTilePass {
  double step = 0;
  double maxBoxSide = 0;
  std::vector<FaceWindow> tiles;
};

// The tile passes of an unfocused search on a picture of this size, coarsest
// first: the first pass as described above (none when the picture fits the
// model input), then finer ones until a face of smallestFace pixels reaches
// smallestFaceInput model-input pixels. Neighbouring tiles of a finer pass
// overlap by at least the longest box it keeps and the edge margins.
std::vector<FaceTilePass> planFaceTilePasses(int width, int height, int inputSize,
                                             const FaceSearchSettings& settings = {});

// Mean gray differences of a level against the next coarser one scaled up, in
// blocks of kDetailBlock level pixels: where they are small, the level holds
// nothing the coarser level does not, and a pass reading it finds nothing a
// coarser pass would not. Blocks are measured when first asked for.
constexpr int kDetailBlock = 8;
struct LevelDetail {
  const Image* fine = nullptr;    // the level
  const Image* coarse = nullptr;  // the next coarser one
  int width = 0, height = 0;      // the level's size
  int columns = 0, rows = 0;      // blocks
  std::vector<float> blocks;      // row-major; negative: not measured yet
};

// The detail of `fine` against `coarse` (the next level, each side halved and
// rounded up), nothing measured yet; both must outlive it. Empty blocks when
// the sizes do not fit that.
LevelDetail levelDetail(const Image& fine, const Image& coarse);

// The largest block value the rectangle (level pixels) meets, measuring the
// blocks not measured yet; 0 outside the level or with empty blocks.
float largestDetail(LevelDetail& detail, double left, double top, double right, double bottom);

// The detail of each level, measured on first use.
using LevelDetails = std::vector<std::optional<LevelDetail>>;

// The tiles of a finer pass that the coarser passes' traces of faces (boxes
// of traceScore, too faint or too small to be kept) call for: for each trace
// no longer than traceSideRatio times the pass's longest box, every tile
// holding its centre. By tile.
std::vector<bool> tracedTiles(const FaceTilePass& pass, std::span<const FaceDetection> traces,
                              const FaceSearchSettings& settings = {});

// True when a finer pass (of `step`) need not search the tile: it lies inside
// a face the coarser passes found (no face of its smaller sizes sits inside
// another), or the level it reads holds there nothing the next coarser level
// does not (an enlarged picture, a blurred or plain background), so that the
// coarser passes have seen all it shows. Levels finer than the base, read
// tile by tile, and levels too small to halve count as detail.
bool faceTileSettled(FaceImage& image, const FaceWindow& tile, double step, const std::vector<FaceDetection>& found,
                     const FaceSearchSettings& settings, LevelDetails& details);

// The coarsest level every detector pass of findFaces reads from on a picture
// of this size (a crop with a step of `step` full pixels reads the level of
// as many halvings as bring the step under 2), the finest tile pass included.
int faceDetectorLevel(int width, int height, const FaceModels& models, const FaceSearchSettings& settings = {});

// A search that spends its further passes only where faces can matter: the
// whole-image full-range pass always; the short-range model on the whole
// image once that found a face, and the tiles, only when they meet the area.
struct FocusedSearch {
  double left = 0, top = 0, right = 0, bottom = 0;  // image pixels; empty: nowhere
};

struct FoundFace {
  FaceDetection detection;           // box, keypoints and detector score
  std::optional<FaceMesh> mesh;      // with withMesh
  std::optional<HeadAngles> angles;  // with withMesh, when the fit succeeds
};

// Every face of the image once, best detector score first. With withMesh each
// candidate is confirmed by the mesh's face-present score (or, short of it,
// by a detector score of minScoreUnconfirmed) and gets its mesh and angles
// (estimateProfileHeadAngles); without, detector boxes only. Boxes of one
// face are merged (mergeSameFaces on their reportedFaceBox). No value when a
// model run or an
// image operation fails, or withMesh is asked of models without the mesh.
std::optional<std::vector<FoundFace>> findFaces(FaceModels& models, FaceImage& image, bool withMesh,
                                                const FaceSearchSettings& settings = {},
                                                const FocusedSearch* focus = nullptr);

// The box a face is reported with, image pixels: the mesh's brow-to-chin,
// cheek-to-cheek box, or without the mesh the detector's box brought to it.
FaceBox reportedFaceBox(const FoundFace& face);

// The two stages of findFaces, for callers that load the mesh only once a
// candidate needs it: the detector score candidates must reach, then the
// faces from detectFaceCandidates' candidates at that score, each face once.
float candidateScoreFor(bool withMesh, const FaceSearchSettings& settings = {});
std::optional<std::vector<FoundFace>> facesFromCandidates(FaceModels& models, FaceImage& image, bool withMesh,
                                                          const std::vector<FaceDetection>& candidates,
                                                          const FaceSearchSettings& settings = {});

// Threads a search may run its tile windows on beside the calling one, each
// with a full-range detector copy of its own (one detector runs one window at
// a time). The reports do not depend on them.
struct FaceSearchSpread {
  NnModelShelf* copies = nullptr;           // full-range detectors, each loaded to run on its thread alone
  std::function<int(int wanted)> borrow;    // threads granted for a batch beyond the caller's, 0..wanted
  std::function<void(int count)> giveBack;  // hands back what borrow granted
  // The caller's own detector runs on the shared pool: for a batch it takes
  // a copy too, so that the batch keeps to the threads borrowed.
  bool callerLeases = false;
};

// The detector runs of one search: one window at a time, and, when batch is
// set, the tiles a round of a pass calls for together. Window i of a batch
// gets its detections (as detectInWindow gives them) in out[i], whatever
// order the windows ran in. False when a run fails.
struct FaceWindowRuns {
  int fullRangeInput = 0, shortRangeInput = 0;  // the detectors' input sides
  std::function<bool(bool shortRange, const FaceWindow& window, float minScore, std::vector<FaceDetection>& out)> one;
  std::function<bool(std::span<const FaceWindow> windows, float minScore, std::vector<std::vector<FaceDetection>>& out)>
      batch;
};

// The runs of the models: every window in turn on the models' own
// detectors, and with spread a batch of tile windows over the threads it
// grants (the picture's levels those windows read are made first, so the
// threads only read the picture), in turn when it grants none.
FaceWindowRuns faceWindowRuns(FaceModels& models, FaceImage& image, const FaceSearchSpread* spread = nullptr);

// The detector candidates of findFaces before any mesh check, suppressed
// across passes, best first; windowsRun, when given, gets the number of
// detector runs made. No value when a model run fails. With runs.batch the
// candidates and the count are those of the tiles run one after another.
std::optional<std::vector<FaceDetection>> searchFaceWindows(FaceImage& image, const FaceWindowRuns& runs,
                                                            float minScore, const FaceSearchSettings& settings,
                                                            const FocusedSearch* focus = nullptr,
                                                            int* windowsRun = nullptr);

// searchFaceWindows with faceWindowRuns(models, image, spread).
std::optional<std::vector<FaceDetection>> detectFaceCandidates(FaceModels& models, FaceImage& image, float minScore,
                                                               const FaceSearchSettings& settings,
                                                               const FocusedSearch* focus = nullptr,
                                                               int* windowsRun = nullptr,
                                                               const FaceSearchSpread* spread = nullptr);

}  // namespace zentro
