#include <cerrno>
#include <cstring>

#include "face_report/face_report.h"
#include "platform/os/files.h"
#include "platform/os/json.h"
#include "platform/os/stdio.h"

namespace zentro {

ImageRecord makeImageRecord(const std::string& path, std::vector<FaceEntry> faces) {
  return {lastPathComponent(path), std::move(faces)};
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
      for (double v : entry) numbers.emplace_back().value = v;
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
  data = std::move(*text);
  if (!writeStdout(data)) {
    writeErrorLine(std::string("zentro: không ghi được báo cáo ra đầu ra chuẩn: ") + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace zentro
