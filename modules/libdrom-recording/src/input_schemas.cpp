// JSON Schemas of the recorder's input channels.

#include <cstdint>
#include <string>
#include <type_traits>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/recording/log_records.hpp"

namespace libdrom::recording {
namespace {

// Shared definitions: a number that may be non-finite, and the float pose.
#define LIBDROM_REC_DEFS                                                                         \
  R"("$defs":{"real":{"description":"A number in its shortest round-trip form; floats are )"     \
  R"(float values (read them with strtof), the rest doubles. Non-finite values are the )"        \
  R"(strings inf, -inf, nan and -nan (a NaN keeps its sign, not its payload); -0 is written )"   \
  R"(-0.0.","oneOf":[{"type":"number"},{"type":"string","enum":["inf","-inf","nan","-nan"]}]},)" \
  R"("pose":{"type":"object","description":"Position in metres and heading in radians, )"        \
  R"(all floats.","properties":{"x":{"$ref":"#/$defs/real"},"y":{"$ref":"#/$defs/real"},)"       \
  R"("z":{"$ref":"#/$defs/real"},"heading":{"$ref":"#/$defs/real"}},)"                           \
  R"("required":["x","y","z","heading"]}})"

// The configuration's fields come from their one description: integers as integers (the seed
// unsigned), doubles as reals.
std::string configSchema() {
  // Collects the members of the config object as text, without the surrounding braces. If no field
  // is visited it stays empty, and the result is still valid JSON with an empty properties object.
  std::string properties;
  // Only the names and C++ types of the fields are used; no default value reaches the schema. A
  // const object without an initializer compiles only if the struct has a user-provided default
  // constructor or gives each member a default, so a new member without one can break the build
  // here.
  const localization::LocalizationConfig defaults;
  // The visitor is generic, so its body is compiled once for each field type and the branches
  // below are settled at compile time. A field added to the description appears in the schema
  // without an edit here.
  localization::forEachConfigField(
      defaults, [&](const localization::ConfigFieldInfo& info, const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        // Puts the separator before each member except the first, since JSON allows no trailing
        // comma. Two integer fields a and b give "a":{"type":"integer"},"b":{"type":"integer"}.
        if (!properties.empty()) properties += ',';
        // The name is copied without escaping, so it must hold no quote, backslash or control
        // character. The std::string conversion makes the + a string concatenation; a char plus a
        // character pointer would be pointer arithmetic.
        properties += '"' + std::string(info.name) + "\":";
        // This test has to come before the integral one, because std::uint32_t is integral too and
        // would otherwise lose its minimum of 0. Field has its const and reference stripped; with
        // them left on, neither type test would match and every field would fall through to the
        // last branch.
        if constexpr (std::is_same_v<Field, std::uint32_t>) {
          properties += R"({"type":"integer","minimum":0})";
        } else if constexpr (std::is_integral_v<Field>) {
          // std::is_integral_v also holds for bool, so a bool field would be declared an integer
          // here, and a JSON true or false would not validate against it.
          properties += R"({"type":"integer"})";
        } else {
          // Takes whatever is not integral, which would include an enumeration type. The reference
          // resolves inside the same document, so the definitions must be spliced in below.
          // Numbers and strings are disjoint, so a value such as 0.5 or "inf" matches exactly one
          // alternative of real.
          properties += R"({"$ref":"#/$defs/real"})";
        }
      });
  // The literals and the macro are joined at compile time, and only then is the run-time text
  // added. The macro ends without a comma, which is why the literal after it starts with one. The
  // three braces after the fields close the inner properties, config and the outer properties,
  // leaving required at the top level. None of the config's own fields is required, so a message
  // lacking one still validates.
  return R"({"title":"libdrom.LocalizationConfig","description":"The filter configuration and the )"
         R"(recording's format version.","type":"object",)" LIBDROM_REC_DEFS
         R"(,"properties":{"format":{"const":"libdrom.localization.flight"},)"
         R"("format_version":{"type":"integer"},"config":{"type":"object","properties":{)" +
         properties + R"(}}},"required":["format","format_version","config"]})";
}

// A view of a literal, which lives as long as the program, so nothing is copied or freed. The
// compiler does not check the JSON inside these literals: a lost brace or comma still builds. Only
// present is required, so {"present":false} is a complete message, and the schema does not tie the
// segments or sizes to present being true.
constexpr std::string_view kMapSchema =
    R"({"title":"libdrom.TableMap","description":"The filter's table map in centimetres )"
    R"((floats); present is false when the filter has none.","type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"present":{"type":"boolean"},"width_cm":{"$ref":"#/$defs/real"},)"
    R"("height_cm":{"$ref":"#/$defs/real"},"segments":{"type":"array","items":{"type":"object",)"
    R"("properties":{"kind":{"enum":["line","wall"]},"start_x":{"$ref":"#/$defs/real"},)"
    R"("start_y":{"$ref":"#/$defs/real"},"end_x":{"$ref":"#/$defs/real"},)"
    R"("end_y":{"$ref":"#/$defs/real"},"width_cm":{"$ref":"#/$defs/real"}}}}},)"
    R"("required":["present"]})";

// The optional after_sequence tells the two uses apart: without it the map belongs to the state,
// with it the map replaces the earlier one. A value of 7 means that input 8 is the first to use
// the new beacons. Inputs count from 1, so the minimum of 0 allows a change before the first
// input.
constexpr std::string_view kBeaconsSchema =
    R"({"title":"libdrom.BeaconMap","description":"The beacon map the filter scores lidar )"
    R"(scans against and the robot's side; posts in the table frame (y up, cm, floats). )"
    R"(Written with the state, and again with after_sequence where the filter was given )"
    R"(beacons anew: they hold from the input after that one.",)"
    R"("type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"side":{"type":"string"},"name":{"type":"string"},)"
    R"("width_cm":{"$ref":"#/$defs/real"},"height_cm":{"$ref":"#/$defs/real"},)"
    R"("sides":{"type":"array","items":{"type":"object","properties":{)"
    R"("name":{"type":"string"},"mirror_of":{"type":"string"},"posts":{"type":"array",)"
    R"("items":{"type":"object","properties":{"id":{"type":"string"},)"
    R"("x_cm":{"$ref":"#/$defs/real"},"y_cm":{"$ref":"#/$defs/real"},)"
    R"("radius_cm":{"$ref":"#/$defs/real"}},"required":["id","x_cm","y_cm","radius_cm"]}}},)"
    R"("required":["name","mirror_of","posts"]}},)"
    R"("after_sequence":{"type":"integer","minimum":0}},)"
    R"("required":["side","name","width_cm","height_cm","sides"]})";

// Particles are positional rows: the schema fixes their length at five but cannot check the order,
// so writer and reader must both keep x, y, z, heading, weight. The generator has 624 state words
// of 32 bits, each up to 4294967295, which needs an unsigned type. The read position may be 624
// itself, one past the last index, when the whole block has been used.
constexpr std::string_view kStateSchema =
    R"({"title":"libdrom.FilterState","description":"Everything a filter and its odometry )"
    R"(tracker need to continue exactly: particles as [x, y, z, heading, weight] (floats, )"
    R"(weight a double), the estimate, the Mersenne Twister state words and read position, )"
    R"(and the tracker's anchor.","type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"particles":{"type":"array","items":{"type":"array","minItems":5,)"
    R"("maxItems":5,"items":{"$ref":"#/$defs/real"}}},"estimate":{"$ref":"#/$defs/pose"},)"
    R"("rng":{"type":"object","properties":{"position":{"type":"integer","minimum":0,)"
    R"("maximum":624},"state":{"type":"array","minItems":624,"maxItems":624,)"
    R"("items":{"type":"integer","minimum":0,"maximum":4294967295}}}},)"
    R"("tracker":{"type":"object","properties":{"initialized":{"type":"boolean"},)"
    R"("anchor":{"$ref":"#/$defs/pose"}}}},"required":["particles","estimate","rng","tracker"]})";

// Sequence numbers start at 1, which leaves 0 free to mean before any input in the channels with
// after_sequence. Step must be present, but its members are not required, so a reader cannot count
// on delta from the schema alone. A new kind has to be added to the enum, or its messages stop
// validating.
constexpr std::string_view kOdometrySchema =
    R"({"title":"libdrom.OdometryInput","description":"One applied tick reading and how it )"
    R"(was classified.","type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"sequence":{"type":"integer","minimum":1},)"
    R"("reading":{"$ref":"#/$defs/pose"},"step":{"type":"object","properties":{)"
    R"("kind":{"enum":["seed","reset","jump","motion"]},"delta":{"$ref":"#/$defs/pose"}}}},)"
    R"("required":["sequence","reading","step"]})";

// Reading is required yet may be null, so an observation that re-anchored nothing must write the
// null rather than leave the member out. Sigma always has three entries when it is present. The
// members of observation are not listed as required, so the schema does not catch a missing one.
constexpr std::string_view kObservationSchema =
    R"({"title":"libdrom.ObservationInput","description":"One applied observation and the )"
    R"(odometry reading that re-anchored the tracker after it (null without one).",)"
    R"("type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"sequence":{"type":"integer","minimum":1},"observation":{"type":"object",)"
    R"("properties":{"pose":{"$ref":"#/$defs/pose"},"sigma":{"type":"array","minItems":3,)"
    R"("maxItems":3,"items":{"$ref":"#/$defs/real"}},"surface_measurements":{"type":"array",)"
    R"("items":{"type":"object","properties":{"kind":{"enum":["line","wall"]},)"
    R"("forward_cm":{"$ref":"#/$defs/real"},"strafe_cm":{"$ref":"#/$defs/real"},)"
    R"("detected":{"type":"boolean"},"sigma_cm":{"$ref":"#/$defs/real"}}}}}},)"
    R"("reading":{"oneOf":[{"$ref":"#/$defs/pose"},{"type":"null"}]}},)"
    R"("required":["sequence","observation","reading"]})";

// Joined to its input by sequence, with input naming the channel to look in: sequence 5 with
// "odometry" is the estimate right after odometry input 5.
constexpr std::string_view kEstimateSchema =
    R"({"title":"libdrom.Estimate","description":"The estimate after the input with the same )"
    R"(sequence number.","type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"sequence":{"type":"integer","minimum":1},)"
    R"("input":{"enum":["odometry","observation"]},"estimate":{"$ref":"#/$defs/pose"}},)"
    R"("required":["sequence","input","estimate"]})";

// Holds only integers, so it does without the shared definitions. With after_sequence 41 and
// dropped 3, inputs up to 41 can be replayed and nothing after them; with after_sequence 0 no
// input can.
constexpr std::string_view kGapSchema =
    R"({"title":"libdrom.Gap","description":"The recorder dropped events after input )"
    R"(after_sequence: the replayable part of the log ends here.","type":"object",)"
    R"("properties":{"after_sequence":{"type":"integer","minimum":0},)"
    R"("dropped":{"type":"integer","minimum":0}},"required":["after_sequence","dropped"]})";

// Has no sequence number, unlike the input channels, so the message body alone does not say which
// input the pose goes with.
constexpr std::string_view kTruthSchema =
    R"({"title":"libdrom.GroundTruth","description":"The true pose, from a simulator.",)"
    R"("type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"pose":{"$ref":"#/$defs/pose"}},"required":["pose"]})";

// The options' fields come from their one description, like the configuration's.
std::string estimatorSchema() {
  // Built like the member list in configSchema, with the same comma rule and the same need for
  // names that require no escaping.
  std::string properties;
  const localization::EstimatorOptions defaults;
  // The field's value is ignored, and so is its C++ type: the choice between integer and real
  // rests on the description alone.
  localization::forEachOptionField(
      defaults, [&](const localization::ConfigFieldInfo& info, const auto&) {
        if (!properties.empty()) properties += ',';
        properties += '"' + std::string(info.name) + "\":";
        // Uses the description's integer flag instead of a type test, because std::is_integral_v
        // is false for enumerations and they would come out as reals. Unsigned options get no
        // minimum here, unlike the seed in configSchema.
        properties += info.integer ? R"({"type":"integer"})" : R"({"$ref":"#/$defs/real"})";
      });
  // The two braces after the options close their properties and the options object, so history and
  // the rest are its siblings. Only options, history and sensors are required; a reader must
  // accept a message without detector, process_noise or turn_calibration. All five entries of a
  // history row share the real type, including time_ns: a reader that parses it as a double loses
  // whole nanoseconds above 2^53, about 104 days. The detector's last is declared only as an
  // object, so its contents are not checked.
  return R"({"title":"libdrom.EstimatorState","description":"The estimator's options (enumerations )"
         R"(and flags as integers), its odometry history as [time_ns, forward, left, turn, )"
         R"(distance] steps in the robot's frame at each step's start (metres, radians), oldest )"
         R"(first, each surface sensor's latest reading, the collision detector's )"
         R"(averages, clocks (ns) and last collision, and the adaptive process noise's )"
         R"(averages, clock and slip watch, and the lidar turn learner's error, sums and )"
         R"(interval (each absent while fresh).","type":"object",)" LIBDROM_REC_DEFS
         R"(,"properties":{"options":{"type":"object","properties":{)" +
         properties +
         R"(}},"history":{"type":"array","items":{"type":"array","minItems":5,"maxItems":5,)"
         R"("items":{"$ref":"#/$defs/real"}}},"sensors":{"type":"array","items":{)"
         R"("type":"object","properties":{"kind":{"enum":["line","wall"]},)"
         R"("forward_cm":{"$ref":"#/$defs/real"},"strafe_cm":{"$ref":"#/$defs/real"},)"
         R"("detected":{"type":"boolean"},"time_ns":{"type":"integer"}}}},)"
         R"("detector":{"type":"object","properties":{"detections":{"type":"integer"},)"
         R"("short_fit":{"$ref":"#/$defs/real"},"long_fit":{"$ref":"#/$defs/real"},)"
         R"("fit_start_ns":{"type":"integer"},"fit_update_ns":{"type":"integer"},)"
         R"("good_fit_ns":{"type":"integer"},"fit_started":{"type":"boolean"},)"
         R"("turn_evidence":{"type":"boolean"},"turn_difference":{"$ref":"#/$defs/real"},)"
         R"("turn_variance":{"$ref":"#/$defs/real"},"turn_slack":{"$ref":"#/$defs/real"},)"
         R"("turn_slack_ns":{"type":"integer"},)"
         R"("has_last":{"type":"boolean"},"last":{"type":"object"}}},)"
         R"("process_noise":{"type":"object","properties":{"short_fit":{"$ref":"#/$defs/real"},)"
         R"("long_fit":{"$ref":"#/$defs/real"},"update_ns":{"type":"integer"},)"
         R"("started":{"type":"boolean"},"doubt":{"$ref":"#/$defs/real"},)"
         R"("speed":{"$ref":"#/$defs/real"},"step_ns":{"type":"integer"},)"
         R"("have_speed":{"type":"boolean"},"slip_until_ns":{"type":"integer"},)"
         R"("slipping":{"type":"boolean"},"held_m":{"$ref":"#/$defs/real"},)"
         R"("held_rad":{"$ref":"#/$defs/real"},"window_distance":{"$ref":"#/$defs/real"}}},)"
         R"("turn_calibration":{"type":"object","properties":{)"
         R"("scale":{"$ref":"#/$defs/real"},"curvature":{"$ref":"#/$defs/real"},)"
         R"("a":{"$ref":"#/$defs/real"},"b":{"$ref":"#/$defs/real"},)"
         R"("c":{"$ref":"#/$defs/real"},"u":{"$ref":"#/$defs/real"},)"
         R"("v":{"$ref":"#/$defs/real"},"raw":{"$ref":"#/$defs/real"},)"
         R"("distance":{"$ref":"#/$defs/real"},"last":{"$ref":"#/$defs/real"},)"
         R"("known":{"type":"boolean"}}}},)"
         R"("required":["options","history","sensors"]})";
}

// Comes before the input it describes, so a reader has to hold it until the message with the same
// sequence and input kind arrives. Times are integers, so no nanosecond is lost to rounding, and
// with no minimum a negative clock value is valid.
constexpr std::string_view kTimingSchema =
    R"({"title":"libdrom.InputTiming","description":"The time on the odometry's clock (ns) of )"
    R"(the input with the same sequence number, written just before it: an odometry )"
    R"(reading's, or when an observation was captured.","type":"object",)"
    R"("properties":{"sequence":{"type":"integer","minimum":1},)"
    R"("input":{"enum":["odometry","observation"]},"time_ns":{"type":"integer"}},)"
    R"("required":["sequence","input","time_ns"]})";

// The deviation grows with distance: sigma_cm 1 and sigma_share 0.02 at 100 cm give 1 + 0.02 x 100
// = 3 cm. An empty readings array is valid, and the members of a reading are not required, so the
// schema does not report a missing one.
constexpr std::string_view kRangesSchema =
    R"({"title":"libdrom.RangeReadings","description":"The distance-sensor readings of the )"
    R"(observation with the same sequence number, written just before it: mount (cm, robot )"
    R"(frame), direction and cone half-angle (radians, floats), whether an echo came back, )"
    R"(the distance, the deviation sigma_cm + sigma_share x distance, and the range (cm).",)"
    R"("type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"sequence":{"type":"integer","minimum":1},"readings":{"type":"array",)"
    R"("items":{"type":"object","properties":{"forward_cm":{"$ref":"#/$defs/real"},)"
    R"("strafe_cm":{"$ref":"#/$defs/real"},"direction_rad":{"$ref":"#/$defs/real"},)"
    R"("half_angle_rad":{"$ref":"#/$defs/real"},"echo":{"type":"boolean"},)"
    R"("distance_cm":{"$ref":"#/$defs/real"},"sigma_cm":{"$ref":"#/$defs/real"},)"
    R"("sigma_share":{"$ref":"#/$defs/real"},"max_range_cm":{"$ref":"#/$defs/real"}}}}},)"
    R"("required":["sequence","readings"]})";

// Angles come in two forms, and a filled angles_rad takes precedence. With it empty, start 0.5 and
// increment 0.1 put point k = 3 at 0.8 rad. Every top-level member is required, so unused arrays
// are written as [] and not left out. The schema cannot compare array lengths; matching angles and
// intensities to ranges is up to the writer and reader.
constexpr std::string_view kScanSchema =
    R"({"title":"libdrom.LidarScan","description":"The lidar revolution of the observation )"
    R"(with the same sequence number, written just before it: when its first point was )"
    R"(measured and how long the head takes to turn once (ns, the odometry's clock), the )"
    R"(lidar's mount (cm, robot frame; yaw in radians), the range limits (cm), the points' )"
    R"(angles (radians, lidar frame: angles_rad, or when that is empty start_angle_rad + k x )"
    R"(angle_increment_rad), their ranges (cm) and optional intensities; every value a float.",)"
    R"("type":"object",)" LIBDROM_REC_DEFS
    R"(,"properties":{"sequence":{"type":"integer","minimum":1},)"
    R"("start_time_ns":{"type":"integer"},"revolution_ns":{"type":"integer"},)"
    R"("mount":{"type":"object","properties":{"forward_cm":{"$ref":"#/$defs/real"},)"
    R"("strafe_cm":{"$ref":"#/$defs/real"},"yaw_rad":{"$ref":"#/$defs/real"}},)"
    R"("required":["forward_cm","strafe_cm","yaw_rad"]},)"
    R"("min_range_cm":{"$ref":"#/$defs/real"},"max_range_cm":{"$ref":"#/$defs/real"},)"
    R"("start_angle_rad":{"$ref":"#/$defs/real"},"angle_increment_rad":{"$ref":"#/$defs/real"},)"
    R"("angles_rad":{"type":"array","items":{"$ref":"#/$defs/real"}},)"
    R"("ranges_cm":{"type":"array","items":{"$ref":"#/$defs/real"}},)"
    R"("intensities":{"type":"array","items":{"$ref":"#/$defs/real"}}},)"
    R"("required":["sequence","start_time_ns","revolution_ns","mount","min_range_cm",)"
    R"("max_range_cm","start_angle_rad","angle_increment_rad","angles_rad","ranges_cm",)"
    R"("intensities"]})";

// Uses plain numbers instead of the shared real, so the strings inf and nan do not validate here
// and the definitions are not needed. The outcome codes are part of the log format: renumbering
// them changes the meaning of existing logs, and a new code needs the maximum of 6 raised along
// with the description.
constexpr std::string_view kGyroSchema =
    R"({"title":"libdrom.GyroStep","description":"The gyro's record of the odometry reading )"
    R"(with the same sequence number, written just before it, from an odometry with a gyro )"
    R"(beside its wheels: the outcome (0 fused, 1 pending, 2 anchored, 3 saturated, 4 silent, )"
    R"(5 not finite, 6 jump), the interval closed (s), the wheels' and the calibrated gyro's )"
    R"(turns (rad), the deviation of their difference (rad), the disagreement in it, the bias )"
    R"((rad/s) and whether the wheels stood still.","type":"object",)"
    R"("properties":{"sequence":{"type":"integer","minimum":1},)"
    R"("outcome":{"type":"integer","minimum":0,"maximum":6},"interval_s":{"type":"number"},)"
    R"("wheel_turn":{"type":"number"},"gyro_turn":{"type":"number"},"sigma":{"type":"number"},)"
    R"("disagreement":{"type":"number"},"bias_rad_s":{"type":"number"},)"
    R"("standing_still":{"type":"boolean"}},)"
    R"("required":["sequence","outcome","interval_s","wheel_turn","gyro_turn","sigma",)"
    R"("disagreement","bias_rad_s","standing_still"]})";

#undef LIBDROM_REC_DEFS

}  // namespace

// Builds the table on the first call and returns the same one afterwards. Initialization of
// function-local statics is thread-safe, so concurrent first calls are fine.
const std::vector<ChannelSchema>& inputChannelSchemas() {
  // Static, so that the text outlives the call: a view of a local string would dangle once the
  // function returned. Both built strings are declared before the table, so they exist when it is
  // filled and are destroyed after it.
  static const std::string config = configSchema();
  static const std::string estimator = estimatorSchema();
  // Each row pairs a topic with a schema name and its text. The name repeats the title inside the
  // text, and nothing checks that they agree, so a rename has to be made in both. A new input
  // channel needs its row here to be returned to callers.
  static const std::vector<ChannelSchema> schemas{
      {topics::kConfig, "libdrom.LocalizationConfig", config},
      {topics::kMap, "libdrom.TableMap", kMapSchema},
      {topics::kState, "libdrom.FilterState", kStateSchema},
      {topics::kOdometry, "libdrom.OdometryInput", kOdometrySchema},
      {topics::kObservation, "libdrom.ObservationInput", kObservationSchema},
      {topics::kEstimate, "libdrom.Estimate", kEstimateSchema},
      {topics::kGap, "libdrom.Gap", kGapSchema},
      {topics::kTruth, "libdrom.GroundTruth", kTruthSchema},
      {topics::kEstimatorState, "libdrom.EstimatorState", estimator},
      {topics::kTiming, "libdrom.InputTiming", kTimingSchema},
      {topics::kRanges, "libdrom.RangeReadings", kRangesSchema},
      {topics::kScan, "libdrom.LidarScan", kScanSchema},
      {topics::kGyro, "libdrom.GyroStep", kGyroSchema},
      {topics::kBeacons, "libdrom.BeaconMap", kBeaconsSchema},
  };
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it without copying the table.
  return schemas;
}

}  // namespace libdrom::recording
