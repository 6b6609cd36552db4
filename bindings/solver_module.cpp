// The Python module "solver": the run functions of the case entries and the
// GPU memory queries. Built for CPython 3.12 only: its file name carries the
// cpython-312 tag, so another interpreter does not find it, and one that loads
// it by an untagged name refuses it with ImportError. Every function runs on
// the calling thread and keeps the interpreter lock until it returns; a signal
// handler that raises (Ctrl-C: KeyboardInterrupt) ends a run within a frame,
// or within about a second of set-up work, after its orderly teardown, with
// that exception. When sys.stdout is not the process's standard output (a
// notebook), what a run prints goes to sys.stdout while the run goes on. A
// run leaves nothing registered behind it, so the run functions can be called
// again in the same process after any earlier run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Examples/Examples.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/Console/output_relay.h"
#include "Utils/Console/run_notices.h"
#include "Utils/NVML/nvmlMonitor.h"

namespace py = pybind11;

namespace {

// The caller's side of a run, polled on the calling thread between the
// run's stages and frames: Python's pending signals, and the run's console
// output when sys.stdout is not the process's standard output.
class Caller {
public:
    // A signal handler's exception (or one a write to sys.stdout raised as a
    // handler would, such as KeyboardInterrupt), kept and cleared from the
    // interpreter until the run has been torn down.
    std::optional<py::error_already_set> raised;

    Caller() {
        PyObject* stdoutObject = PySys_GetObject("stdout");  // borrowed; null when sys has none
        if (!stdoutObject || stdoutObject == Py_None) return;
        py::object out = py::reinterpret_borrow<py::object>(stdoutObject);
        if (isProcessStdout(out)) return;
        relay_.emplace();
        if (!relay_->collecting()) {
            relay_.reset();
            return;
        }
        out_ = std::move(out);
    }

    // Hands what the run printed to sys.stdout, and flushes it at most every
    // kFlushInterval. False when a write raised an exception that ends the run.
    bool deliver() {
        if (!relay_) return true;
        if (relay_->pending() && !write(relay_->take(), false)) return false;
        if (unflushed_ && Clock::now() - lastFlush_ >= kFlushInterval) return flush();
        return true;
    }

    // Ends the relay: stdout and std::cout are the process's again, and the
    // rest of the output goes to sys.stdout (or to the process's standard
    // output, once sys.stdout has failed or a signal interrupted a write to
    // it). Called once the run has ended, whichever way it ended.
    void finishOutput() {
        if (!relay_) return;
        std::string rest = relay_->finish();
        relay_.reset();
        // A signal that came after the last poll (the teardown's waits may
        // run none) has its handler run here, not inside the final write,
        // where its exception would be taken for a broken stream.
        if (out_) checkSignals();
        // Once a handler ended the run as Ctrl-C does (not an Exception), the
        // rest goes to the process's standard output: one Ctrl-C ends the
        // call whatever sys.stdout's write does.
        if (interrupted_) out_ = py::object();
        if (write(std::move(rest), true)) flush();
    }

    // Runs the pending signal handlers; false when one raised (kept in
    // `raised`, unless an earlier one is).
    bool checkSignals() {
        if (PyErr_CheckSignals() == 0) return true;
        if (!PyErr_ExceptionMatches(PyExc_Exception)) interrupted_ = true;
        keepRaised();
        return false;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFlushInterval{50};

    // True for a sys.stdout that writes to file descriptor 1 (a terminal, a
    // pipe, a file): the run prints there itself, as it always has.
    static bool isProcessStdout(const py::object& out) {
        try {
            py::object fd = out.attr("fileno")();
            return py::isinstance<py::int_>(fd) && fd.cast<long long>() == 1;
        } catch (py::error_already_set& e) {
            // A signal handler's exception (KeyboardInterrupt) is the caller's.
            if (!e.matches(PyExc_Exception)) throw;
            return false;  // no fileno, io.UnsupportedOperation, ...: not a file
        } catch (const py::cast_error&) {
            return false;
        }
    }

    // Writes the text as str: UTF-8, bytes that are not written as \xHH; a
    // character split between two takes goes out with the second.
    bool write(std::string text, bool final) {
        text.insert(0, std::exchange(carried_, std::string()));
        if (!out_) {
            console::OutputRelay::writeThrough(text);
            return true;
        }
        Py_ssize_t used = 0;
        py::object str = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8Stateful(
            text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace", final ? nullptr : &used));
        if (!str) return failed(std::move(text));
        if (!final) {
            carried_ = text.substr(static_cast<std::size_t>(used));
            text.resize(static_cast<std::size_t>(used));
        }
        if (text.empty()) return true;
        py::object result = py::reinterpret_steal<py::object>(PyObject_CallMethod(out_.ptr(), "write", "O", str.ptr()));
        if (!result) return failed(std::move(text));
        unflushed_ = true;
        return true;
    }

    bool flush() {
        unflushed_ = false;
        lastFlush_ = Clock::now();
        if (!out_ || !py::hasattr(out_, "flush")) return true;
        py::object result = py::reinterpret_steal<py::object>(PyObject_CallMethod(out_.ptr(), "flush", nullptr));
        return result ? true : failed(std::string());
    }

    // The exception being raised, unless one is kept already: the first is
    // the one the run ends with.
    void keepRaised() {
        if (raised)
            PyErr_Clear();
        else
            raised.emplace();
    }

    // A write or flush of sys.stdout raised, and `text` may not have been
    // written. sys.stdout takes nothing more: the text and the rest of the
    // run's output go to the process's standard output. An exception that a
    // signal handler raises (not an Exception: KeyboardInterrupt, SystemExit)
    // ends the run as the handler's own would (false); a write it interrupted
    // is not made again, which might block as long once more. Any other (a
    // broken stream) leaves the run alone (true).
    bool failed(std::string text) {
        text += std::exchange(carried_, std::string());
        const bool signalled = !PyErr_ExceptionMatches(PyExc_Exception);
        if (signalled)
            keepRaised();
        else
            PyErr_Clear();
        out_ = py::object();
        unflushed_ = false;
        console::OutputRelay::writeThrough(text);
        return !signalled;
    }

    std::optional<console::OutputRelay> relay_;
    py::object out_;       // sys.stdout while it takes the run's output
    std::string carried_;  // bytes not handed over yet: an incomplete character
    bool unflushed_ = false;
    bool interrupted_ = false;  // a signal handler raised what is not an Exception (KeyboardInterrupt)
    Clock::time_point lastFlush_ = Clock::now();
};

// The check installed for a run: the pending signal handlers, then the
// output. The handlers go first: one that ran inside sys.stdout.write and
// raised an Exception would be taken for a broken stream, and the run would
// go on (a signal that arrives during the write itself still can be).
bool pollCaller(void* context) {
    Caller& caller = *static_cast<Caller*>(context);
    return !caller.checkSignals() || !caller.deliver();
}

// Issues the run's notices as Python warnings: what the inputs say (an
// unknown key, a value that will not do all it seems to ask) as a
// UserWarning, an output that was not written as a RuntimeWarning. Returns
// false when a warning filter turned one into an exception (it is set).
bool warnNotices() {
    for (const run_notices::Notice& notice : run_notices::take()) {
        PyObject* category =
            notice.kind == run_notices::Kind::OutputNotWritten ? PyExc_RuntimeWarning : PyExc_UserWarning;
        if (PyErr_WarnEx(category, text::validUtf8(notice.message).c_str(), 1) != 0) return false;
    }
    return true;
}

// Calls a case entry with the caller's poll installed for its set-up and its
// render loop. A signal handler's exception is what ended the run, whatever
// error the unwinding stages reported on the way out.
template <class Entry, class... Args>
void interruptible(Entry entry, Args... args) {
    run_notices::clear();
    Caller caller;
    std::exception_ptr error;
    try {
        runtime::InterruptScope scope(&pollCaller, &caller);
        entry(args...);
    } catch (...) {
        error = std::current_exception();
    }
    // The run's output is complete before anything is raised or warned.
    caller.finishOutput();
    std::optional<py::error_already_set>& raised = caller.raised;
    if (error || raised) {
        // The warnings come before the error or the signal handler's
        // exception that ended the run; a warning filter that raises gives
        // way to it.
        if (!warnNotices()) PyErr_Clear();
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const runtime::RunInterrupted&) {
            if (raised) throw std::move(*raised);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        } catch (...) {
            if (raised) throw std::move(*raised);
            throw;
        }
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

// A file path argument: anything os.fspath takes (str, bytes, os.PathLike).
// The binding accepts every object; customCase converts and checks it, so
// that a wrong type is a TypeError naming the parameter.
struct PathArgument {
    py::object object;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<PathArgument> {
    PYBIND11_TYPE_CASTER(PathArgument, const_name("str | bytes | os.PathLike"));
    bool load(handle source, bool) {
        value.object = reinterpret_borrow<object>(source);
        return true;
    }
};
}  // namespace pybind11::detail

namespace {

// The file system's bytes of a path argument, as os.fspath and open() take
// it: a str is encoded with the file system encoding (undecodable bytes of a
// name, kept by Python as surrogate escapes, come back as they were), bytes
// are taken as they are. The case entries take C strings: a path holding a NUL
// character would silently lose everything after it, and is refused.
std::string fsPath(const PathArgument& argument, const char* name, const char* what) {
    PyObject* object = argument.object.ptr();
    if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PyObject_HasAttrString(object, "__fspath__"))
        throw py::type_error(std::string("custom: ") + name + " must be str, bytes or os.PathLike, not " +
                             Py_TYPE(object)->tp_name);
    // An __fspath__ that fails or returns another type raises as os.fspath does.
    PyObject* path = PyOS_FSPath(object);
    if (!path) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(path);
    if (PyUnicode_Check(path)) {
        PyObject* encoded = PyUnicode_EncodeFSDefault(path);
        if (!encoded) throw py::error_already_set();
        owned = py::reinterpret_steal<py::object>(encoded);
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(owned.ptr(), &data, &size) != 0) throw py::error_already_set();
    std::string bytes(data, static_cast<std::size_t>(size));
    if (bytes.find('\0') != std::string::npos)
        throw py::value_error(std::string("custom: the ") + what + " path contains a NUL character");
    return bytes;
}

void customCase(const PathArgument& settings_path, const PathArgument& case_path) {
    std::string settings = fsPath(settings_path, "settings_path", "settings file");
    std::string config = fsPath(case_path, "case_path", "case file");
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

constexpr const char* kModuleDoc = R"(Lattice kinetic solver for compressible gas dynamics (CPython 3.12 build).

A run is described by a settings YAML file and a case YAML file. The run
functions riem(), wedge_shock_study() and gaussian_pulse() run the built-in
cases; custom(settings_path, case_path) runs a case of your own. The memory
queries getDeviceFreeMemory(), getDeviceTotalMemory() and
getDeviceUsedMemory() report a GPU's memory (this cpu build: the host's).

Every relative path, in the arguments and in the YAML files (logs,
snapshots, videos), resolves against the current working directory; the
logs land in the settings' log folder and Runtime.log in the working
directory. A run function blocks: it holds the calling thread and the
interpreter lock until the run has ended. What a run prints goes to
sys.stdout while the run goes on when sys.stdout is not the process's
standard output (a notebook). Ctrl-C (any signal handler that
raises) ends a run within a frame and raises that exception once the run
has been torn down. A run function can be called again in the same process
after any earlier run, whether it succeeded, failed or was interrupted.

Errors raise RuntimeError with the failing stage's text followed by its
cause, naming the file, the key and the value. After a run, a key that no
loader reads or uses, an event the run cannot reach and a value the run
takes with a warning give a UserWarning, and an output that was not written
(a video, a snapshot, a probe file) a
RuntimeWarning naming it and its cause.)";

constexpr const char* kRunDoc = R"(

Reads its settings and case files from ../Examples/%s/,
relative to the current working directory (run it from a folder beside
Examples/, such as run/), and writes every output (snapshots, videos, logs)
relative to the working directory. Blocks until the run has ended, holding
the interpreter lock.

Raises RuntimeError when the run fails (its text names the stage and the
cause), MemoryError when memory runs out, and the exception of a signal
handler (KeyboardInterrupt for Ctrl-C) that ended the run. Issues a
UserWarning for each key of the two files that no loader reads or uses,
for each event the run cannot reach and for each value it takes with a
warning, and a RuntimeWarning for each video, snapshot or probe file the run
did not write in full, with its cause; they come before the error of a
failed run and before the exception of an interrupted one.)";

std::string runDoc(const char* what, const char* folder) {
    std::string text = std::string(what) + kRunDoc;
    text.replace(text.find("%s"), 2, folder);
    return text;
}

constexpr const char* kCustomDoc = R"(Run the case of the given settings file and case file.

settings_path and case_path are str, bytes or os.PathLike (pathlib.Path),
as for open(); relative paths, and every relative path in the two files
(logs, snapshots, videos, mask and normals files), resolve against the
current working directory, where Runtime.log is written too. Blocks until
the run has ended, holding the interpreter lock.

Raises TypeError for an argument of another type and ValueError for a path
holding a NUL character, before anything is read; RuntimeError when the run
fails (for example "Error loading settings. Check Runtime.log: ..." naming
the file, the key and the value), MemoryError when memory runs out, and the
exception of a signal handler (KeyboardInterrupt for Ctrl-C) that ended the
run. Issues a UserWarning for each key of the two files that no loader
reads or uses, for each event the run cannot reach and for each value it
takes with a warning (a zero frame count, a physics.gamma other than the
model's 1.4), and a RuntimeWarning for each video, snapshot or probe file
the run did not write in full, with its cause; they come before the error
of a failed run and before the exception of an interrupted one.)";

constexpr const char* kMemoryDoc = R"(, read through NVML.

The argument is the GPU's index (this cpu build has one device, 0, and
answers for the host's memory). Raises RuntimeError for a device that does
not exist or whose memory cannot be read.)";

}  // namespace

PYBIND11_MODULE(solver, m) {
    py::register_exception_translator(&translateErrors);
    m.doc() = kModuleDoc;
    m.def("wedge_shock_study", &runBuiltin<&Examples::wedgeShockStudy>,
          runDoc("Run the built-in wedge case: a shock running onto a wedge on a 160 x 96 lattice.", "WedgeImpact")
              .c_str());
    m.def("riem", &runBuiltin<&Examples::riem>,
          runDoc("Run the built-in Riemann problem: a shock tube on a 480 x 16 lattice.", "RiemannDiscontinuity")
              .c_str());
    m.def("gaussian_pulse", &runBuiltin<&Examples::gaussianPulse>,
          runDoc("Run the built-in Gaussian pulse: a 1-D acoustic pulse crossing static probes\n(their files go "
                 "to ../Results/res_2x/).",
                 "GaussianPulse")
              .c_str());
    m.def("custom", &customCase, py::arg("settings_path"), py::arg("case_path"), kCustomDoc);
    m.def("getDeviceFreeMemory", &Builtins::getDeviceFreeMemory,
          (std::string("Free memory of a GPU in bytes") + kMemoryDoc).c_str());
    m.def("getDeviceTotalMemory", &Builtins::getDeviceTotalMemory,
          (std::string("Total memory of a GPU in bytes") + kMemoryDoc).c_str());
    m.def("getDeviceUsedMemory", &Builtins::getDeviceUsedMemory,
          (std::string("Used memory of a GPU in bytes") + kMemoryDoc).c_str());
}
