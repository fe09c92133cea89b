/*
 * Lets Python replay a recording, read its configuration or messages, and summarise it. Each of
 * these functions runs the library's work through withoutGil() and then builds Python objects with
 * the GIL held again. Failures leave as C++ exceptions that the translator set up by
 * bindRecordErrors() turns into FormatError, ReplayError or LimitError, so that function has to
 * run before any call that can raise them; unreadable files become OSError inside withoutGil().
 * One table, limitFields(), drives the constructor, properties, names and repr of ReplayLimits.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libdrom/localization/records.hpp"
#include "libdrom/mcap/mcap.hpp"
#include "libdrom/recording/replay.hpp"
#include "record_bindings.hpp"

namespace py = pybind11;

namespace libdrom::recording::python {
namespace {

// Created by bindRecordErrors; kept for the translator, which runs with the GIL held.
py::handle formatErrorType;
// Also the Python base class of LimitError, so it has to be set before that type is created.
py::handle replayErrorType;
// Like the two above, a plain handle that owns nothing: it stays valid because bindRecordErrors()
// never frees the exception object behind it.
py::handle limitErrorType;

// Builds the exception instance by hand, since setting an error from a string alone leaves no
// place for attributes. Needs the GIL. `offset` is a Python int or None, so both kinds of limit
// error can share this function.
void raiseLimitError(const char* what, const std::string& limit, py::object offset) {
  py::object instance = py::reinterpret_borrow<py::object>(limitErrorType)(what);
  instance.attr("limit") = limit;
  instance.attr("offset") = std::move(offset);
  // Takes its own references to the type and the instance, so the local one may go when the
  // function returns.
  PyErr_SetObject(limitErrorType.ptr(), instance.ptr());
}

// ReplayLimits as Python sees it: one flat set of fields, whichever part of the C++ record
// holds them.
struct LimitField {
  // Name and doc are kept as bare pointers, so they must outlive the table; the string literals in
  // limitFields() do.
  const char* name;
  const char* doc;
  // Type-erased, so that integer and floating-point limits can sit in one vector.
  std::function<py::object(const ReplayLimits&)> get;
  // Throws a Python TypeError for a value of the wrong kind and leaves the limit as it was.
  std::function<void(ReplayLimits&, py::handle)> set;
};

// Converts one Python value to the limit's C++ type. The type is deduced from the member pointer
// in limitField(), so the check follows the field's declaration.
template <typename T>
T limitValue(const char* name, py::handle value) {
  try {
    // For an unsigned limit, -1 and "many" both fail here.
    return value.cast<T>();
  } catch (const py::cast_error&) {
    // Left alone, a cast_error would reach Python as a RuntimeError that does not say which field
    // was wrong.
    throw py::type_error(
        std::string("ReplayLimits.") + name + ": expected " +
        (std::is_floating_point_v<T> ? "a number" : "a whole number of 0 or more") + ", not " +
        py::repr(value).cast<std::string>());
  }
}

// For a limit inside one part of ReplayLimits: `part` picks the sub-struct and `field` the member
// in it. With &ReplayLimits::file and &McapReadLimits::max_chunk_bytes the getter reads
// l.file.max_chunk_bytes.
template <typename Part, typename T>
LimitField limitField(const char* name, const char* doc, Part ReplayLimits::*part, T Part::*field) {
  // Captured by value because the closures live in the static table long after these parameters
  // are gone. In the setter the conversion finishes before the assignment, so a throw changes
  // nothing.
  return {name, doc, [=](const ReplayLimits& l) { return py::cast((l.*part).*field); },
          [=](ReplayLimits& l, py::handle v) { (l.*part).*field = limitValue<T>(name, v); }};
}

// The overload for a limit that is a direct member of ReplayLimits; the number of member pointers
// passed selects between the two.
template <typename T>
LimitField limitField(const char* name, const char* doc, T ReplayLimits::*field) {
  return {name, doc, [=](const ReplayLimits& l) { return py::cast(l.*field); },
          [=](ReplayLimits& l, py::handle v) { l.*field = limitValue<T>(name, v); }};
}

// The single list of limits. An entry added here becomes a keyword of the constructor, a property,
// a name in ReplayLimits.names and a part of the repr, in this order; a field without an entry
// cannot be reached from Python.
const std::vector<LimitField>& limitFields() {
  using mcap::McapReadLimits;
  // Built on the first call and then shared, so references to its elements remain valid.
  static const std::vector<LimitField> fields{
      limitField("max_chunk_bytes", "One chunk's uncompressed records, bytes.", &ReplayLimits::file,
                 &McapReadLimits::max_chunk_bytes),
      limitField("max_expansion",
                 "All chunks together may decompress to expansion_allowance_bytes plus this "
                 "many times the file's size (a recording compresses about 8 to 1).",
                 &ReplayLimits::file, &McapReadLimits::max_expansion),
      limitField("expansion_allowance_bytes", "See max_expansion, bytes.", &ReplayLimits::file,
                 &McapReadLimits::expansion_allowance_bytes),
      limitField("max_message_bytes",
                 "The messages read, bytes (their data and about 128 bytes each).",
                 &ReplayLimits::file, &McapReadLimits::max_message_bytes),
      limitField("max_particles",
                 "The cloud: the recorded one, particle_count, and an adaptive estimator's "
                 "max_particles.",
                 &ReplayLimits::records, &RecordLimits::max_particles),
      limitField("max_history_steps", "An estimator's recorded odometry history, steps.",
                 &ReplayLimits::records, &RecordLimits::max_history_steps),
      limitField("max_surface_measurements", "Surface measurements of one observation.",
                 &ReplayLimits::records, &RecordLimits::max_surface_measurements),
      limitField("max_range_readings",
                 "Distance-sensor readings of one observation (the filter takes at most 16).",
                 &ReplayLimits::records, &RecordLimits::max_range_readings),
      limitField("max_map_segments", "Segments of the recorded table map.", &ReplayLimits::records,
                 &RecordLimits::max_map_segments),
      limitField("max_scan_points",
                 "Points of one recorded lidar scan (the filter takes at most 8192).",
                 &ReplayLimits::records, &RecordLimits::max_scan_points),
      limitField("max_input_message_bytes", "One input-channel message, bytes.",
                 &ReplayLimits::max_input_message_bytes),
      limitField("max_particle_updates",
                 "The replay's work: inputs in the file times the largest cloud it may hold "
                 "(the default is about 10 s of replay).",
                 &ReplayLimits::max_particle_updates),
  };
  return fields;
}

std::string inputName(InputKind kind) {
  return std::string(inputKindName(kind));
}

// An (M, 3) float32 array of x, y and heading: the values exactly as the filter holds them.
template <typename Get>
py::array_t<float> poses(std::size_t count, Get get) {
  // Newly allocated in row-major order, so row i starts at element 3 * i: row 2 fills elements 6,
  // 7 and 8. A count of 0 gives an array of shape (0, 3), which still has its three columns.
  py::array_t<float> out({static_cast<py::ssize_t>(count), py::ssize_t{3}});
  float* data = out.mutable_data();
  for (std::size_t i = 0; i < count; ++i) {
    const Pose& pose = get(i);
    data[3 * i] = pose.position.x;
    data[3 * i + 1] = pose.position.y;
    data[3 * i + 2] = pose.heading;
  }
  return out;
}

// The one-dimensional counterpart of poses(): a new array that owns its data, with get(i) called
// once for each index in order. T sets the numpy dtype and has to be named by the caller.
template <typename T, typename Get>
py::array_t<T> column(std::size_t count, Get get) {
  py::array_t<T> out(static_cast<py::ssize_t>(count));
  T* data = out.mutable_data();
  for (std::size_t i = 0; i < count; ++i) data[i] = get(i);
  return out;
}

// Runs `body` with the GIL released; the library's unreadable-file errors become OSError (the
// format and replay errors are translated by the module's translator).
template <typename Body>
auto withoutGil(Body&& body) {
  // A C++ string rather than a Python error, because no Python call may be made while the GIL is
  // released.
  std::optional<std::string> unreadable;
  // Carries the result out of the inner scope without needing a default constructor. `body` must
  // return a value; a void one would not compile.
  std::optional<decltype(body())> out;
  {
    const py::gil_scoped_release release;
    try {
      out.emplace(body());
    } catch (const McapFormatError&) {
      // This handler and the next come before the one for runtime_error; otherwise a format or
      // replay error that is also a runtime_error would be flattened into an OSError.
      throw;
    } catch (const ReplayError&) {
      throw;
    } catch (const std::runtime_error& error) {
      // Copies the text, since the exception object ends with this handler.
      unreadable = error.what();
    }
  }
  // The inner scope has ended, so the GIL is held again and the Python error can be set.
  if (unreadable) {
    PyErr_SetString(PyExc_OSError, unreadable->c_str());
    throw py::error_already_set();
  }
  // Reached only when `body` returned normally: the other outcomes have thrown by now, so `out`
  // holds a value.
  return std::move(*out);
}

// Turns a file that has been read into plain Python dicts. Needs the GIL.
py::dict summaryOf(const McapFile& file) {
  // Keyed by topic and not by channel id, so channels that share a topic are counted together: 3
  // messages on one and 2 on the other give 5. The map also puts the topics in sorted order.
  std::map<std::string, std::size_t> perTopic;
  // Starts each topic at 0, so that a channel without messages still shows up in the summary.
  for (const auto& [id, channel] : file.channels) perTopic[channel.topic] = 0;
  // at() throws for a message whose channel is not listed, instead of counting it under a made-up
  // one.
  for (const auto& message : file.messages) ++perTopic[file.channels.at(message.channel_id).topic];
  py::dict topics;
  for (const auto& [topic, count] : perTopic) topics[py::str(topic)] = count;
  py::dict metadata;
  for (const auto& record : file.metadata) {
    py::dict values;
    for (const auto& [key, value] : record.metadata) values[py::str(key)] = value;
    // Keyed by record name: of several metadata records with one name, the last in the file is the
    // one reported.
    metadata[py::str(record.name)] = values;
  }
  py::dict out;
  out["profile"] = file.profile;
  out["library"] = file.library;
  out["complete"] = file.complete;
  out["data_complete"] = file.data_complete;
  out["truncated_at"] = file.truncated_at;
  out["chunks"] = file.chunk_count;
  out["messages"] = file.messages.size();
  out["topics"] = topics;
  out["metadata"] = metadata;
  return out;
}

}  // namespace

// Publishes the topic names as the dict TOPICS, so Python code can look a topic up by a short key
// instead of spelling it out.
void bindTopics(py::module_& m) {
  py::dict names;
  const std::pair<const char*, std::string_view> all[] = {{"config", topics::kConfig},
                                                          {"map", topics::kMap},
                                                          {"state", topics::kState},
                                                          {"odometry", topics::kOdometry},
                                                          {"observation", topics::kObservation},
                                                          {"estimate", topics::kEstimate},
                                                          {"gap", topics::kGap},
                                                          {"truth", topics::kTruth},
                                                          {"pose", topics::kPose},
                                                          {"particles", topics::kParticles},
                                                          {"table", topics::kTable},
                                                          {"transform", topics::kTransform},
                                                          {"log", topics::kLog}};
  // Passes the length explicitly because a string_view need not end in a null character.
  for (const auto& [name, topic] : all) names[name] = py::str(topic.data(), topic.size());
  m.attr("TOPICS") = names;
}

// Creates the three exception types, fills the handles above and registers the translator. The
// order is fixed: the handle for ReplayError is the base given to LimitError, and all three must
// be set before the translator can use them.
void bindRecordErrors(py::module_& m) {
  // Never destroyed: the translator may run until the interpreter is gone.
  auto* formatError = new py::exception<McapFormatError>(m, "FormatError", PyExc_ValueError);
  formatError->attr("__doc__") =
      "The recording is malformed or corrupt; .offset is the byte offset of the bad record.";
  auto* replayError = new py::exception<ReplayError>(m, "ReplayError", PyExc_ValueError);
  replayError->attr("__doc__") =
      "The recording cannot be replayed: another format version, or no starting state.";
  // The handles borrow from the objects allocated above and add no reference of their own.
  formatErrorType = *formatError;
  replayErrorType = *replayError;
  // Because of this base, `except ReplayError` in Python also catches LimitError, even where the
  // C++ error came from reading the file and not from the replay.
  auto* limitError = new py::exception<ReplayLimitError>(m, "LimitError", replayErrorType);
  limitError->attr("__doc__") =
      "The recording, or the configuration asked for, needs more memory or work than the "
      "replay's limits (ReplayLimits) allow: .limit names the limit's field, .offset is the "
      "byte offset of the record that claimed too much, or None. A ReplayError.";
  limitErrorType = *limitError;
  // An exception that none of the handlers below names escapes from this function, which is how
  // pybind11 knows to try the next translator.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // Rethrown so that the catch clauses can select by type; a null pointer falls through
      // without setting an error.
      if (error) std::rethrow_exception(error);
    } catch (const mcap::McapLimitError& e) {
      // The two limit errors are caught before the format and replay errors. With the order turned
      // round, a limit error that derives from one of those would lose its .limit and arrive as
      // the general type.
      raiseLimitError(e.what(), e.limit(), py::int_(e.offset()));
    } catch (const ReplayLimitError& e) {
      // This one comes with no record to point at, so .offset is None; the attribute exists all
      // the same, and callers can read it without testing for it.
      raiseLimitError(e.what(), e.limit(), py::none());
    } catch (const McapFormatError& e) {
      // The offset is an attribute as well as part of the message.
      py::object instance = py::reinterpret_borrow<py::object>(formatErrorType)(e.what());
      // The instance is made first and the attribute set on it, as in raiseLimitError(), since the
      // message alone could not carry it as a number.
      instance.attr("offset") = e.offset();
      PyErr_SetObject(formatErrorType.ptr(), instance.ptr());
    } catch (const ReplayError& e) {
      // No attributes to add here, so setting the message is enough.
      PyErr_SetString(replayErrorType.ptr(), e.what());
    }
  });
}

// Registers ReplayLimits and the result types first and the functions that use them after, so that
// the types are known when pybind11 writes the signatures and converts the default arguments.
void bindReplay(py::module_& m) {
  py::class_<ReplayLimits> limits(
      m, "ReplayLimits",
      "What a replay may ask of the machine: a recording (or a configuration asked for) that "
      "claims or needs more is refused with LimitError before the work starts. The defaults "
      "replay any recording of a service that keeps its tick rate and keep a file of under "
      "1 MB to well under 200 MB and 10 s. ReplayLimits(max_particles=200000, ...) sets "
      "fields by name; names lists them.");
  // Starts from the C++ defaults and applies the keywords one at a time.
  // ReplayLimits(max_particles=200000) changes records.max_particles and nothing else. If a name
  // or a value is refused, the half-filled local is dropped and no Python object is made.
  limits.def(py::init([](const py::kwargs& kwargs) {
               ReplayLimits out;
               for (const auto& [key, value] : kwargs) {
                 const auto name = key.cast<std::string>();
                 const auto& fields = limitFields();
                 const auto it = std::find_if(fields.begin(), fields.end(),
                                              [&](const LimitField& f) { return name == f.name; });
                 if (it == fields.end()) {
                   // An unknown keyword is an error and is not ignored, so a misspelt limit cannot
                   // silently leave the default in force.
                   throw py::type_error("ReplayLimits has no limit '" + name + "'");
                 }
                 // A value of the wrong kind throws from here with the field's name in the
                 // message.
                 it->set(out, value);
               }
               return out;
             }),
             "Every limit at its default but those given by name.");
  // Sized up front and filled in the loop below: a tuple is immutable to Python code once it is
  // published.
  py::tuple names(limitFields().size());
  for (std::size_t i = 0; i < limitFields().size(); ++i) {
    const LimitField& field = limitFields()[i];
    names[i] = field.name;
    // Each closure owns a copy of its accessor. The setter takes the raw handle, so that
    // limitValue() does the conversion and words the error, and pybind11's general signature
    // mismatch message does not appear.
    limits.def_property(
        field.name, [get = field.get](const ReplayLimits& l) { return get(l); },
        [set = field.set](ReplayLimits& l, py::handle v) { set(l, v); }, field.doc);
  }
  limits.attr("names") = names;
  limits.def("__repr__", [](const ReplayLimits& l) {
    std::string out = "ReplayLimits(";
    for (const LimitField& field : limitFields()) {
      // The text ends in "(" only before the first field, so each later one gets the separator.
      if (out.back() != '(') out += ", ";
      // Uses Python's own repr of each value, so the result reads like the constructor call that
      // would make the same limits.
      out += std::string(field.name) + "=" + py::repr(field.get(l)).cast<std::string>();
    }
    return out + ")";
  });

  // Read-only: it reports what a recording contains, and changing it would have no effect on the
  // replay.
  py::class_<GapRecord>(m, "Gap",
                        "Inputs were dropped here: the replay ends after input "
                        "after_sequence; dropped counts the lost events.")
      .def_readonly("after_sequence", &GapRecord::after_sequence)
      .def_readonly("dropped", &GapRecord::dropped)
      .def("__repr__", [](const GapRecord& g) {
        return "Gap(after_sequence=" + std::to_string(g.after_sequence) +
               ", dropped=" + std::to_string(g.dropped) + ")";
      });

  // The poses are returned by copy, so a Pose that Python keeps does not point into this object
  // and changing it leaves the result untouched.
  py::class_<ReplayDifference>(m, "Difference", "The first estimate that was not reproduced.")
      .def_readonly("sequence", &ReplayDifference::sequence)
      .def_property_readonly("input", [](const ReplayDifference& d) { return inputName(d.input); })
      .def_readonly("recorded", &ReplayDifference::recorded, py::return_value_policy::copy)
      .def_readonly("replayed", &ReplayDifference::replayed, py::return_value_policy::copy);

  // The holder is a shared_ptr because replay() returns one. The properties that give arrays share
  // an index: row i of sequences, times_ns, inputs, recorded, replayed, matches and the two
  // difference arrays is r.estimates[i]. Each access builds its array anew, so a loop in Python
  // should fetch it once and keep it.
  py::class_<ReplayResult, std::shared_ptr<ReplayResult>>(
      m, "ReplayResult",
      "What a replay found. Per-estimate arrays are fresh numpy arrays, one row per compared "
      "estimate in input order; poses are float32 rows of x, y, heading.")
      .def_readonly("format_version", &ReplayResult::format_version)
      .def_readonly("recorded_config", &ReplayResult::recorded_config,
                    py::return_value_policy::copy)
      .def_readonly("config", &ReplayResult::config, py::return_value_policy::copy,
                    "The configuration replayed with.")
      .def_readonly("config_replaced", &ReplayResult::config_replaced)
      .def_readonly("options", &ReplayResult::options, py::return_value_policy::copy,
                    "The estimator's options (velmor.estimator.EstimatorOptions) for a recording "
                    "of the estimator, None otherwise.")
      .def_readonly("odometry_inputs", &ReplayResult::odometry_inputs)
      .def_readonly("observation_inputs", &ReplayResult::observation_inputs)
      .def_readonly("estimates_compared", &ReplayResult::estimates_compared)
      .def_readonly("estimates_matched", &ReplayResult::estimates_matched)
      .def_readonly("all_matched", &ReplayResult::all_matched,
                    "Every compared estimate was reproduced bit for bit.")
      .def_readonly("first_difference", &ReplayResult::first_difference,
                    py::return_value_policy::copy)
      .def_readonly("rejected_observations", &ReplayResult::rejected_observations)
      .def_property_readonly(
          "verdict", [](const ReplayResult& r) { return std::string(verdictName(r.verdict)); },
          "\"identical\" (every input replayed in order, every estimate, of which there was one "
          "at least, reproduced), \"changed\" (a changed configuration was replayed), "
          "\"different\", \"incomplete\" (what was replayed was reproduced, but not the whole "
          "file: see gap, duplicate_inputs, reordered_inputs, unverified_inputs) or \"nothing "
          "compared\" (no recorded estimate).")
      .def_readonly("gap_marked", &ReplayResult::gap_marked,
                    "The gap is the recorder's own marker (its buffer was full), not inputs "
                    "found missing.")
      .def_readonly("complete", &ReplayResult::complete,
                    "Every input in the file was replayed in order, each with its estimate (up "
                    "to the cut of a file cut short).")
      .def_readonly("last_sequence", &ReplayResult::last_sequence,
                    "The last input replayed: inputs 1 to it were applied, each once.")
      .def_readonly("duplicate_inputs", &ReplayResult::duplicate_inputs,
                    "Inputs whose sequence number had already been seen (left out).")
      .def_readonly("reordered_inputs", &ReplayResult::reordered_inputs,
                    "Inputs that came after one with a higher sequence number.")
      .def_readonly("inputs_not_replayed", &ReplayResult::inputs_not_replayed,
                    "Inputs in the file after the replay stopped early.")
      .def_readonly("unverified_inputs", &ReplayResult::unverified_inputs,
                    "Replayed inputs without a recorded estimate to compare with.")
      .def_readonly("gap", &ReplayResult::gap, py::return_value_policy::copy,
                    "Where dropped inputs ended the replay, or None.")
      .def_readonly("truncated_at", &ReplayResult::truncated_at,
                    "Byte offset where a file cut short ends, or None.")
      .def_readonly("max_position_difference_m", &ReplayResult::max_position_difference_m)
      .def_readonly("rms_position_difference_m", &ReplayResult::rms_position_difference_m)
      .def_readonly("max_heading_difference_rad", &ReplayResult::max_heading_difference_rad)
      .def_readonly("filter_seconds", &ReplayResult::filter_seconds,
                    "Wall time spent in the filter's own steps, s: the rest of a replay's time "
                    "is reading and comparing.")
      .def_property_readonly("sequences",
                             [](const ReplayResult& r) {
                               // Unsigned 64-bit, as are the times: a double holds whole numbers
                               // exactly only up to 2^53, and nanosecond times of the present day
                               // are well above that.
                               return column<std::uint64_t>(r.estimates.size(), [&](std::size_t i) {
                                 return r.estimates[i].sequence;
                               });
                             })
      .def_property_readonly("times_ns",
                             [](const ReplayResult& r) {
                               return column<std::uint64_t>(r.estimates.size(), [&](std::size_t i) {
                                 return r.estimates[i].log_time;
                               });
                             })
      .def_property_readonly(
          "inputs",
          [](const ReplayResult& r) {
            // A list of strings and not an array, with one entry per estimate in the same order as
            // the arrays.
            py::list out;
            for (const auto& e : r.estimates) out.append(inputName(e.input));
            return out;
          },
          "\"odometry\" or \"observation\" per estimate.")
      .def_property_readonly("recorded",
                             [](const ReplayResult& r) {
                               // The return type is spelt out because a lambda would otherwise
                               // return the Pose by value and copy it for each row.
                               return poses(r.estimates.size(), [&](std::size_t i) -> const Pose& {
                                 return r.estimates[i].recorded;
                               });
                             })
      .def_property_readonly("replayed",
                             [](const ReplayResult& r) {
                               return poses(r.estimates.size(), [&](std::size_t i) -> const Pose& {
                                 return r.estimates[i].replayed;
                               });
                             })
      .def_property_readonly("matches",
                             [](const ReplayResult& r) {
                               // Gives a numpy bool array, so it can be used directly as a mask on
                               // the others.
                               return column<bool>(r.estimates.size(), [&](std::size_t i) {
                                 return r.estimates[i].matches;
                               });
                             })
      .def_property_readonly(
          "position_differences_m",
          [](const ReplayResult& r) {
            return column<double>(r.estimates.size(), [&](std::size_t i) {
              const auto& e = r.estimates[i];
              // The cast makes the subtraction run in double, so no float rounding is added to a
              // small difference. The result is a length and never negative: differences of 0.3 m
              // in x and 0.4 m in y give 0.5.
              return std::hypot(static_cast<double>(e.replayed.position.x) - e.recorded.position.x,
                                static_cast<double>(e.replayed.position.y) - e.recorded.position.y);
            });
          },
          "Replayed minus recorded position per estimate, m (0 for an exact replay).")
      .def_property_readonly(
          "heading_differences_rad",
          [](const ReplayResult& r) {
            return column<double>(r.estimates.size(), [&](std::size_t i) {
              const auto& e = r.estimates[i];
              // Signed, and wrapped because headings on either side of the half turn are close
              // together: 3.1 replayed against -3.1 recorded differs by 6.2, which wraps to about
              // -0.083 rad.
              return localization::wrapAngle(static_cast<double>(e.replayed.heading) -
                                             e.recorded.heading);
            });
          },
          "Replayed minus recorded heading per estimate, wrapped, rad.")
      .def_property_readonly("truth_times_ns",
                             [](const ReplayResult& r) {
                               // Indexed by ground-truth pose and not by estimate: these rows pair
                               // with `truth`, and their number is unrelated to that of the arrays
                               // above. Match them to estimates by time.
                               return column<std::uint64_t>(r.truth.size(), [&](std::size_t i) {
                                 return r.truth[i].log_time;
                               });
                             })
      .def_property_readonly(
          "truth",
          [](const ReplayResult& r) {
            // With no truth in the log this is an empty array with three columns, so column
            // indexing still works.
            return poses(r.truth.size(),
                         [&](std::size_t i) -> const Pose& { return r.truth[i].pose; });
          },
          "Ground-truth poses recorded by a simulator, (K, 3); empty when the log has none.")
      .def("__repr__", [](const ReplayResult& r) {
        return "<velmor.record.ReplayResult " + std::to_string(r.estimates_matched) + "/" +
               std::to_string(r.estimates_compared) + " estimates reproduced>";
      });

  m.def(
      "replay",
      [](const std::filesystem::path& path, const std::optional<LocalizationConfig>& config,
         const std::map<std::string, double>& overrides, const py::object& progress,
         const std::optional<ReplayLimits>& limits) {
        // Starts from the library's defaults; an argument left at None keeps them.
        ReplayOptions options;
        options.config = config;
        if (limits) options.limits = *limits;
        // Copied from an ordered map, so overrides are applied in the order of their names,
        // whatever order the Python dict had, and each name occurs once.
        options.overrides.assign(overrides.begin(), overrides.end());
        if (!progress.is_none()) {
          // Captures `progress` by reference, which holds because replayRecording() runs inside
          // this call and the argument lives until it returns.
          options.progress = [&progress](std::size_t done, std::size_t total) {
            // The replay runs with the GIL released, so the callback has to take it back before
            // touching any Python object; it is released again when the callback returns.
            const py::gil_scoped_acquire gil;
            progress(done, total);
          };
        }
        // The result is moved into shared ownership after withoutGil() has returned, so the later
        // conversion to Python does not copy the estimates.
        return std::make_shared<ReplayResult>(
            withoutGil([&] { return replayRecording(path, options); }));
      },
      py::arg("path"), py::arg("config") = py::none(), py::kw_only(),
      py::arg("overrides") = std::map<std::string, double>{}, py::arg("progress") = py::none(),
      py::arg("limits") = py::none(),
      "Replays a recording: rebuilds the filter from the recorded configuration, map and "
      "state, re-applies every recorded input and compares each estimate bit for bit. With "
      "config (a LocalizationConfig that replaces the recorded one) or overrides (a dict of "
      "field name to value, set over config or the recorded configuration, each checked "
      "against the field's range), re-runs the same inputs open loop with that configuration "
      "instead. progress, if given, is called as progress(done, total) in messages now and "
      "then. limits (ReplayLimits) bounds the memory and work a file may ask for. Raises "
      "OSError for an unreadable path (missing, a folder, a FIFO), FormatError (with .offset) "
      "for a corrupt file, LimitError (a ReplayError, with .limit) for one that asks for more "
      "than limits allow, and ReplayError for one that cannot be replayed or a bad override; a "
      "file cut short replays up to its cut (truncated_at). The result's verdict says what was "
      "reproduced.");

  m.def(
      "recorded_config",
      [](const std::filesystem::path& path) {
        // Runs through withoutGil() like replay(), so the same failures reach Python as the same
        // exception types.
        return withoutGil([&] { return recordedConfig(path); });
      },
      py::arg("path"), "The configuration a recording was made with. Raises like replay().");

  m.def(
      "inspect",
      [](const std::filesystem::path& path) {
        // Only the reading happens without the GIL; summaryOf() creates dicts and therefore runs
        // after withoutGil() has taken it back.
        return summaryOf(withoutGil([&] { return mcap::readMcap(path); }));
      },
      py::arg("path"),
      "Reads a recording and summarises it: messages per topic, chunks, metadata, whether it "
      "is complete, and where a file cut short ends (truncated_at). Raises like replay().");
  m.def(
      "read_messages",
      [](const std::filesystem::path& path) {
        // The whole file is read before the first tuple is made, so the C++ messages and the
        // Python list are in memory together until the function returns.
        const McapFile file = withoutGil([&] {
          // Filled in by readInputChannels(), which requires it; the count is not passed on to
          // Python.
          std::size_t skipped = 0;
          return readInputChannels(path, skipped);
        });
        py::list out;
        for (const auto& message : file.messages) {
          // find() and not at(), so a message whose channel is not listed still comes out in the
          // list instead of ending the call with an exception.
          const auto channel = file.channels.find(message.channel_id);
          const std::string topic = channel == file.channels.end() ? "" : channel->second.topic;
          // Bytes and not str, since a payload is binary and need not be valid text. py::bytes
          // copies the data, so the list does not depend on `file` once the function returns.
          out.append(py::make_tuple(topic, message.log_time, py::bytes(message.data)));
        }
        return out;
      },
      py::arg("path"),
      "The recording's messages as (topic, log time ns, payload bytes) in file order, every "
      "channel but the viewer's (the inputs, estimates and their records); a file cut short "
      "gives the messages of its complete chunks. Raises like replay().");
}

}  // namespace libdrom::recording::python
