// Loads arbitrary bytes as an ftmap file through loadFtmapFile, which re-reads a file that did
// not load with a JSON reader to say where it stops being JSON. Every failure must come out as
// an FtmapFileError naming the file, with a position inside the text when it gives one (its
// message words the loader's in our own terms, so only the position is compared);
// anything else (a crash, a hang, another exception type) is a bug, and the map must stay
// queryable.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "libdrom/map/ftmap_file.hpp"

namespace {

namespace map = libdrom::map;

const std::filesystem::path& inputPath() {
  // One file per process, rewritten for each input, on tmpfs when there is one.
  static const std::filesystem::path path = [] {
    const std::filesystem::path shm = "/dev/shm";
    const auto folder =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return folder / ("ftmap_file_fuzzer_" + std::to_string(::getpid()) + ".ftmap.json");
  }();
  return path;
}

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

void check(const map::FtmapFileError& e, std::string_view text, const std::filesystem::path& path) {
  const std::string message = e.what();
  // Either the loader refused the text, or a value it took is out of our range.
  if (e.path() != path || (e.loaderMessage().empty() == e.field().empty())) std::abort();
  if (!message.starts_with(path.string())) std::abort();
  if (e.line() == 0) {
    if (e.column() != 0 || !e.jsonFault().empty()) std::abort();
    return;
  }
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (e.line() > lines || e.column() == 0 || e.column() > text.size() + 1 ||
      e.jsonFault().empty() || message.size() <= path.string().size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& path = inputPath();
  write(path, data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  map::WorldMap map;
  try {
    map::loadFtmapFile(map, path);
  } catch (const map::FtmapFileError& e) {
    check(e, text, path);
  }
  (void)map.distanceToNearestWall(10.0f, 10.0f);
  (void)map.isOnLine(10.0f, 10.0f);
  (void)map.walls();
  return 0;
}
