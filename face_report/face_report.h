// Face report mode: the analysis of one image into face entries and the JSON
// report of all images. Entry boxes are fractions of the displayed image with
// the origin at the top-left; angles are degrees; the lip value is a ratio.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/vision/vision.h"

namespace zentro {

constexpr double kNoAngle = -999;
constexpr double kNoLipMeasure = -1;
constexpr double kEstimatedHead = -2;

// One face of the report, a detected face or a head estimated from a body.
// The values are the report's own, already rounded.
struct FaceEntry {
  double left = 0, top = 0, width = 0, height = 0;  // 3 decimals
  double yaw = kNoAngle, pitch = kNoAngle;          // degrees, 1 decimal; kNoAngle when absent
  // With lips only: the inner-lip opening (3 decimals), kNoLipMeasure when it
  // cannot be measured, kEstimatedHead on a head estimated from a body.
  std::optional<double> lips = std::nullopt;
  bool operator==(const FaceEntry&) const = default;
};

// The order of a face's numbers in the report's array: these fields, then
// lips when the run has it (6 or 7 numbers).
inline constexpr double FaceEntry::*kFaceEntryOrder[] = {&FaceEntry::left,   &FaceEntry::top, &FaceEntry::width,
                                                         &FaceEntry::height, &FaceEntry::yaw, &FaceEntry::pitch};

// The report's array of a face, in kFaceEntryOrder.
std::vector<double> faceEntryNumbers(const FaceEntry& entry);

// The face of a report's array; none unless it has 6 or 7 numbers.
std::optional<FaceEntry> faceEntryOfNumbers(std::span<const double> numbers);

struct ImageRecord {
  std::string file;  // last path component of the gathered path
  std::vector<FaceEntry> faces;
};

// Decodes the image at path and analyses it; an unreadable path gives no
// entries. Never fails, prints nothing. beforeDecode, when set, is told what
// the decode will hold before it takes its pixel buffers (see
// decodeImageFileScaled); it is not called for a file refused before that.
std::vector<FaceEntry> analyzeImage(const std::string& path, bool lips, VisionService& vision,
                                    const BeforeDecode& beforeDecode = {});

// The requests of one image: the face landmarks and the whole-body request
// with lips, face rectangles (revision 3) without.
ImageRequests faceReportRequests(bool lips);

// The analysis of an already decoded image: one perform call with the face
// request (landmarks with lips, rectangles revision 3 without) and, with lips,
// the whole-body request; then the confident faces and the estimated heads.
std::vector<FaceEntry> analyzeDecodedImage(const Image& image, bool lips, VisionService& vision);

// Lip value of one face: vertical over horizontal extent of the inner-lip
// points, or -1 when there is no measure.
double lipValue(const FaceObservation& face);

ImageRecord makeImageRecord(const std::string& path, std::vector<FaceEntry> faces);

// Images analysed at once at most: each holds a decoded picture and face
// models of its own, so memory grows with the count, not with the number of
// images.
constexpr int kMaxPhotoWorkers = 8;

// With lips, at most this many: the workers take turns with two copies of the
// body detector (platform/vision/vision_service.cpp), about two thirds of a
// photo's work, so 3 or 4 workers keep both copies busy and more only add
// memory (some 23 MB of face models and picture each). Over 256 photos of
// people: 4 workers peak at 245 MB, 5 at 270 MB, 8 at 335 MB.
constexpr int kMaxLipsPhotoWorkers = 4;

// Workers for a thread budget and a number of images: one per CPU of the
// budget, no more than images or kMaxPhotoWorkers (kMaxLipsPhotoWorkers with
// lips), at least 1.
int photoWorkersFor(int budget, size_t images, bool lips);

// The bytes of decoded pictures the photo workers hold at once, together: what
// is left of the tool's goal of some 300 MB at its peak beside eight
// workers' face models and the process's own (180 MB measured over small
// photos; with --lips four workers and the two body detectors, 210 MB). Two
// 12 MP photos (48 MB each with the search's halvings) fit, so two workers
// never wait for each other on them; a 9999 x 9999 picture (400 MB) runs
// alone.
constexpr int64_t kPhotoDecodeBudget = 100'000'000;

// What analysing a picture holds at its peak: the decode's claim, or the
// picture with the search's area-halved copies of it, whichever is more.
int64_t photoBytesFor(const DecodeClaim& claim);

// A budget of bytes shared by threads: takeFromBudget waits until the bytes
// fit beside what is held, in the order the threads asked (so a large claim
// is not passed over for ever); a claim larger than the whole budget takes
// all of it once nothing is held, and so runs alone. It returns what it
// took, which giveBackToBudget returns. A thread never waits while holding
// bytes, so the waits cannot deadlock.
struct ByteBudget {
  int64_t total = 0;
  int64_t held = 0;
  uint64_t nextTicket = 0;  // the next thread to ask gets this
  uint64_t serving = 0;     // the ticket that may take next
  std::mutex lock;
  std::condition_variable changed;
};
int64_t takeFromBudget(ByteBudget& budget, int64_t bytes);
void giveBackToBudget(ByteBudget& budget, int64_t taken);

// One record per path, in the order of files: analyzeImage and
// makeImageRecord on each. With workers > 1 that many images are decoded and
// analysed at once, on the calling thread and workers - 1 more, as far as
// decodeBudget allows (photoBytesFor of each picture, taken before its
// decode and given back once it is analysed); makeVision is called once on
// each thread that takes an image, and each service is used on that thread
// alone. With workers = 1 everything runs on the calling thread, one image
// after the other, with one service. The records are the same either way.
std::vector<ImageRecord> analyzeImages(const std::vector<std::string>& files, bool lips, int workers,
                                       const std::function<std::unique_ptr<VisionService>()>& makeVision,
                                       int64_t decodeBudget = kPhotoDecodeBudget);

// Compact UTF-8 JSON array of records. No text when a number is not finite.
std::optional<std::string> serializeReport(const std::vector<ImageRecord>& records);

// Serialises the records into data and writes data to standard output in one
// piece. On failure writes one line to standard error and returns false.
bool writeReport(const std::vector<ImageRecord>& records, std::string& data);

}  // namespace zentro
