// Feeds arbitrary text to the decoder of the recorded lidar scan. A malformed or bad scan may
// only raise std::invalid_argument (RecordLimitError among them) saying "scan message: ";
// anything else (a crash, a hang, another exception type) is a bug. A scan the decoder accepts
// must pass the filter's own check, survive its encoder and decode again to the same text, and
// give circles without an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/recording/log_records.hpp"

namespace rec = libdrom::recording;
namespace loc = libdrom::localization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  rec::ScanRecord record;
  try {
    record = rec::decodeScan(json);
  } catch (const std::invalid_argument& e) {
    if (!std::string_view(e.what()).starts_with("scan message: ")) std::abort();
    return 0;
  }
  loc::validateLidarScan(record.scan);  // throws, and so fails, for a scan it let through
  std::string once;
  rec::encodeScan(once, record);
  std::string twice;
  rec::encodeScan(twice, rec::decodeScan(once));
  if (once != twice) std::abort();
  (void)loc::detectCircles(record.scan, {});
  return 0;
}
