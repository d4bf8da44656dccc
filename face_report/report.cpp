/*
 * Turns face records into JSON text and prints it to standard output. serializeReport passes each
 * face through faceEntryNumbers, which flattens it to a bare number array, and writeReport prints
 * the text and hands it to its caller. faceEntryOfNumbers goes the other way. Both directions
 * follow kFaceEntryOrder, so a number's position alone tells which field it holds.
 */
#include <cerrno>
#include <cstring>
#include <iterator>

#include "face_report/face_report.h"
#include "platform/os/files.h"
#include "platform/os/json.h"
#include "platform/os/stdio.h"

namespace zentro {

ImageRecord makeImageRecord(const std::string& path, std::vector<FaceEntry> faces) {
  return {lastPathComponent(path), std::move(faces)};
}

std::vector<double> faceEntryNumbers(const FaceEntry& entry) {
  std::vector<double> numbers;
  numbers.reserve(std::size(kFaceEntryOrder) + 1);
  for (double FaceEntry::*field : kFaceEntryOrder) numbers.push_back(entry.*field);
  // The optional value goes last, so its presence shows only as one extra number in the length.
  if (entry.lips) numbers.push_back(*entry.lips);
  return numbers;
}

std::optional<FaceEntry> faceEntryOfNumbers(std::span<const double> numbers) {
  const size_t fields = std::size(kFaceEntryOrder);
  // Accepts just the two lengths faceEntryNumbers can give; the longer one means lips is present.
  if (numbers.size() != fields && numbers.size() != fields + 1) return std::nullopt;
  FaceEntry entry;
  for (size_t i = 0; i < fields; ++i) entry.*kFaceEntryOrder[i] = numbers[i];
  if (numbers.size() > fields) entry.lips = numbers[fields];
  return entry;
}

std::optional<std::string> serializeReport(const std::vector<ImageRecord>& records) {
  JsonArray document;
  document.reserve(records.size());
  for (const ImageRecord& record : records) {
    JsonArray faces;
    for (const FaceEntry& entry : record.faces) {
      JsonArray numbers;
      // Set in place: moving a temporary holding a double into the vector
      // made GCC 12 warn of an uninitialized string in the variant.
      for (double v : faceEntryNumbers(entry)) numbers.emplace_back().value = v;
      faces.push_back({std::move(numbers)});
    }
    document.push_back({JsonObject{{"file", {record.file}}, {"faces", {std::move(faces)}}}});
  }
  return writeJson({std::move(document)});
}

bool writeReport(const std::vector<ImageRecord>& records, std::string& data) {
  std::optional<std::string> text = serializeReport(records);
  if (!text) {
    writeErrorLine("zentro: không tạo được báo cáo JSON (có số không hữu hạn)");
    return false;
  }
  // Set before the write, so the caller has the text even when printing fails; a failed
  // serialization leaves data untouched.
  data = std::move(*text);
  if (!writeStdout(data)) {
    writeErrorLine(std::string("zentro: không ghi được báo cáo ra đầu ra chuẩn: ") + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace zentro
