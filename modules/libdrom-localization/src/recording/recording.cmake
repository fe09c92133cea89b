# The flight recorder: MCAP writing and reading, the recorded channels and replay.
# Included from the localization library's CMakeLists.
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ZSTD_PC QUIET libzstd)
endif()
find_path(ZSTD_INCLUDE_DIR zstd.h HINTS ${ZSTD_PC_INCLUDE_DIRS} REQUIRED)
find_library(ZSTD_LIBRARY NAMES zstd HINTS ${ZSTD_PC_LIBRARY_DIRS} REQUIRED)

set(recording_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/recording)
target_sources(libdrom-localization PRIVATE
  ${recording_dir}/mcap_writer.cpp ${recording_dir}/mcap_reader.cpp ${recording_dir}/json.cpp
  ${recording_dir}/log_records.cpp ${recording_dir}/input_schemas.cpp)
target_include_directories(libdrom-localization PRIVATE ${ZSTD_INCLUDE_DIR})
target_link_libraries(libdrom-localization PRIVATE ${ZSTD_LIBRARY} ZLIB::ZLIB
                                                   nlohmann_json::nlohmann_json)

# The viewer's JSON schemas, embedded verbatim from the files under schemas/.
set(foxglove_schema_names PoseInFrame PosesInFrame SceneUpdate FrameTransform Log)
set(foxglove_schemas_text "#pragma once\n// Generated from src/recording/schemas by recording.cmake: the viewer's schemas.\n\n#include <string_view>\n\nnamespace libdrom::localization::recording::foxglove_schemas {\n")
foreach(name ${foxglove_schema_names})
  set(schema_file ${recording_dir}/schemas/${name}.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema_file})
  file(READ ${schema_file} schema_text)
  string(APPEND foxglove_schemas_text
         "inline constexpr std::string_view k${name} = R\"schema(${schema_text})schema\";\n")
endforeach()
string(APPEND foxglove_schemas_text "}  // namespace libdrom::localization::recording::foxglove_schemas\n")
set(foxglove_schemas_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/recording)
file(CONFIGURE OUTPUT ${foxglove_schemas_dir}/foxglove_schemas.hpp CONTENT "${foxglove_schemas_text}" @ONLY)
target_include_directories(libdrom-localization PRIVATE ${foxglove_schemas_dir})
target_sources(libdrom-localization PRIVATE ${recording_dir}/viewer_messages.cpp
                                            ${recording_dir}/flight_recorder.cpp
                                            ${recording_dir}/replay.cpp)
