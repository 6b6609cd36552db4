// The Python module "solver": the run functions of the case entries and the
// GPU memory queries. Built for CPython 3.12 only: importing it under another
// interpreter line raises ImportError. Every function runs on the calling
// thread and keeps the interpreter lock until it returns; a signal handler
// that raises (Ctrl-C: KeyboardInterrupt) ends a run within a frame, or within
// about a second of set-up work, after its orderly teardown, with that
// exception.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Examples/Examples.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/Console/run_notices.h"
#include "Utils/NVML/nvmlMonitor.h"

namespace py = pybind11;

namespace {

// Runs Python's pending signal handlers; an exception one of them raised is
// kept (and cleared from the interpreter) until the run has been torn down.
bool pendingSignal(void* context) {
    if (PyErr_CheckSignals() == 0) return false;
    static_cast<std::optional<py::error_already_set>*>(context)->emplace();
    return true;
}

// Calls a case entry with the signal check installed for its set-up and its
// render loop. A signal handler's exception is what ended the run, whatever
// error the unwinding stages reported on the way out.
// Issues the run's notices as Python warnings: an unknown key as a
// UserWarning, an output that was not written as a RuntimeWarning. Returns
// false when a warning filter turned one into an exception (it is set).
bool warnNotices() {
    for (const run_notices::Notice& notice : run_notices::take()) {
        PyObject* category =
            notice.kind == run_notices::Kind::UnknownKey ? PyExc_UserWarning : PyExc_RuntimeWarning;
        if (PyErr_WarnEx(category, text::validUtf8(notice.message).c_str(), 1) != 0) {
            run_notices::clear();
            return false;
        }
    }
    return true;
}

template <class Entry, class... Args>
void interruptible(Entry entry, Args... args) {
    std::optional<py::error_already_set> raised;
    run_notices::clear();
    try {
        runtime::InterruptScope scope(&pendingSignal, &raised);
        entry(args...);
    } catch (const runtime::RunInterrupted&) {
        if (raised) throw std::move(*raised);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    } catch (...) {
        if (raised) throw std::move(*raised);
        // The warnings come before the error that ended the run; a warning
        // filter that raises gives way to that error.
        if (!warnNotices()) PyErr_Clear();
        throw;
    }
    // A signal handler's exception raised while the run's teardown waited on
    // an encoder, after the run's own end: the run returns with it.
    if (raised) throw std::move(*raised);
    if (!warnNotices()) throw py::error_already_set();
}

template <void (*Entry)()>
void runBuiltin() {
    interruptible(Entry);
}

// The case entries take C strings: a Python string holding a NUL character
// would silently lose everything after it.
std::string checkedPath(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos)
        throw py::value_error(std::string("custom: the ") + what + " path contains a NUL character");
    return path;
}

// Two `str` objects: None, bytes or any other type is a TypeError raised by
// the binding before any code of the system runs.
void customCase(const py::str& settings_path, const py::str& config_path) {
    std::string settings = checkedPath(settings_path.cast<std::string>(), "settings file");
    std::string config = checkedPath(config_path.cast<std::string>(), "case file");
    interruptible(&Examples::custom_example, settings.data(), config.data());
}

// Every message reaches Python as valid UTF-8: bytes that are not (a name or a
// path quoted in a message) are written as \xHH instead of turning the error
// into a UnicodeDecodeError that hides it. The exception types are the
// binding library's usual ones.
void translateErrors(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, text::validUtf8(e.what()).c_str());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, text::validUtf8(e.what()).c_str());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, text::validUtf8(e.what()).c_str());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, text::validUtf8(e.what()).c_str());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, text::validUtf8(e.what()).c_str());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, text::validUtf8(e.what()).c_str());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, text::validUtf8(e.what()).c_str());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, text::validUtf8(e.what()).c_str());
    }
}

}  // namespace

PYBIND11_MODULE(solver, m) {
    py::register_exception_translator(&translateErrors);
    m.doc() = "Python bindings for Examples namespace";
    m.def("wedge_shock_study", &runBuiltin<&Examples::wedgeShockStudy>, "Run wedge shock study");
    m.def("riem", &runBuiltin<&Examples::riem>, "Run Riemann problem example");
    m.def("gaussian_pulse", &runBuiltin<&Examples::gaussianPulse>, "Run Gaussian pulse example");
    m.def("custom", &customCase, "Run a case from the given settings file and case file");
    m.def("getDeviceFreeMemory", &Builtins::getDeviceFreeMemory, "Get Cuda Device free mem");
    m.def("getDeviceTotalMemory", &Builtins::getDeviceTotalMemory, "Get Cuda Device total mem");
    m.def("getDeviceUsedMemory", &Builtins::getDeviceUsedMemory, "Get Cuda Device used mem");
}
