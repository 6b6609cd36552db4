#include "Utils/ProbeUtilities/StaticProbe.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "Utils/Console/escape.h"
#include "Utils/Console/run_notices.h"

namespace {

// The signal files reported as not written in full during this run.
struct Reported {
    std::mutex mutex;
    std::set<std::string> paths;
};

Reported& reported() {
    static Reported instance;
    return instance;
}

// A signal file that is not written in full is reported once per path and
// run, not once per sampling pass (every pass opens the file again through a
// copy of the probe): as a notice for the run's caller, and on standard error
// when it cannot be opened.
void reportUnwritten(const std::string& path, const std::string& cause, bool unopenable) {
    Reported& r = reported();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.paths.insert(path).second) return;
    if (unopenable)
        std::cerr << "Warning: cannot open the static probe file " << text::quoted(path)
                  << " for writing; its samples are dropped" << std::endl;
    run_notices::add(run_notices::Kind::OutputNotWritten,
                     "Static probe file " + text::quoted(path) + " not written in full: " + text::escaped(cause));
}

std::string causeOf(int err, const char* fallback) { return err ? std::strerror(err) : fallback; }

}  // namespace

void StaticProbe::forgetReportedFiles() {
    Reported& r = reported();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.paths.clear();
}

void StaticProbe::open(std::ios::openmode mode) {
    output.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    output.open(path, mode);
    if (!output.is_open()) {
        writeError_ = "it cannot be opened: " + causeOf(errno, "unknown error");
        reportUnwritten(path, writeError_, true);
    }
}

void StaticProbe::append(const std::string& text) {
    if (!output.is_open()) return;
    std::error_code ec;
    const std::uintmax_t before = std::filesystem::file_size(path, ec);
    errno = 0;
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
    output.flush();
    if (output) return;
    const int err = errno;
    if (writeError_.empty()) writeError_ = causeOf(err, "short write");
    reportUnwritten(path, writeError_, false);
    output.clear();
    // Take out what reached the file of the failed text (a cut line).
    if (!ec) std::filesystem::resize_file(path, before, ec);
}

std::string StaticProbe::pathOf(const std::string& name) {
    return "../Results/" + name;
}

StaticProbe::StaticProbe(std::int64_t address_, std::string name) : path(pathOf(name)), address(address_) {
    open(std::ios::out | std::ios::trunc);
    append("# Column 01: time [s] \n"
           "# Column 02: density \n"
           "# Column 03: x_velocity \n"
           "# Column 04: y_velocity \n"
           "# Column 05: pressure \n");
}

StaticProbe::StaticProbe(const StaticProbe& other)
    : path(other.path),
      address(other.address),
      density(other.density),
      vx(other.vx),
      vy(other.vy),
      temp(other.temp),
      pressure(other.pressure),
      time(other.time),
      writeError_(other.writeError_) {
    open(std::ios::out | std::ios::app);
}

void StaticProbe::log_value() {
    density = density * 1.1889633406;
    vx = vx * 290.0137824208092;
    temp = ((0.0343786666667 * (density * 84107.99399999999)) / 100000.0 - 4.445041e-07) * temp;
    // The line is formed in memory and written at once: whole or not at all.
    std::ostringstream line;
    line << std::scientific << std::setprecision(17);
    for (double v : {time / 1000000.0, density, vx, 0.0, temp}) line << v << "  ";
    line << "\n";
    append(line.str());
    output << std::scientific << std::setprecision(17);
}

void StaticProbe::write_value(double v) { output << std::scientific << std::setprecision(17) << v << "  "; }

void StaticProbe::write_value() { output << std::setprecision(12) << density << "  "; }

void StaticProbe::newline() { output << "\n"; }
