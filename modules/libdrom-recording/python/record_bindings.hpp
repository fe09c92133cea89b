#pragma once
// Registration functions of the velmor.record module.

#include <pybind11/pybind11.h>

namespace libdrom::recording::python {

// TOPICS: the recording's channel names, by short name.
void bindTopics(pybind11::module_& m);
// FormatError and ReplayError, and the translation of the library's exceptions into them.
void bindRecordErrors(pybind11::module_& m);
// Recorder, attach() and detach().
void bindRecorder(pybind11::module_& m);
// replay(), inspect() and the result types.
void bindReplay(pybind11::module_& m);

}  // namespace libdrom::recording::python
