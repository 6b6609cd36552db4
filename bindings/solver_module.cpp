// The Python module "solver": the run functions of the case entries and the
// GPU memory queries. Built for CPython 3.12 only: importing it under another
// interpreter line raises ImportError. Every function runs on the calling
// thread and keeps the interpreter lock until it returns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "Examples/Examples.h"
#include "NVML/nvmlMonitor.h"

namespace py = pybind11;

namespace {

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
    Examples::custom_example(settings.data(), config.data());
}

}  // namespace

PYBIND11_MODULE(solver, m) {
    m.doc() = "Python bindings for Examples namespace";
    m.def("wedge_shock_study", &Examples::wedgeShockStudy, "Run wedge shock study");
    m.def("riem", &Examples::riem, "Run Riemann problem example");
    m.def("gaussian_pulse", &Examples::gaussianPulse, "Run Gaussian pulse example");
    m.def("custom", &customCase, "Run a case from the given settings file and case file");
    m.def("getDeviceFreeMemory", &Builtins::getDeviceFreeMemory, "Get Cuda Device free mem");
    m.def("getDeviceTotalMemory", &Builtins::getDeviceTotalMemory, "Get Cuda Device total mem");
    m.def("getDeviceUsedMemory", &Builtins::getDeviceUsedMemory, "Get Cuda Device used mem");
}
