#include "ProbeUtilities/StaticProbe.h"

#include <iomanip>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

namespace {

// A signal file that cannot be opened is reported once per path, not once per
// sampling pass (every pass opens the file again through a copy of the probe).
void warnUnopenable(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(mutex);
    if (reported.insert(path).second) {
        std::cerr << "Warning: cannot open the static probe file \"" << path
                  << "\" for writing; its samples are dropped" << std::endl;
    }
}

}  // namespace

StaticProbe::StaticProbe(std::int64_t address_, std::string name)
    : path("../Results/" + std::move(name)), output(path, std::ios::out | std::ios::trunc), address(address_) {
    if (!output.is_open()) {
        warnUnopenable(path);
        return;
    }
    output << "# Column 01: time [s] \n"
           << "# Column 02: density \n"
           << "# Column 03: x_velocity \n"
           << "# Column 04: y_velocity \n"
           << "# Column 05: pressure \n";
    output.flush();
}

StaticProbe::StaticProbe(const StaticProbe& other)
    : path(other.path),
      output(other.path, std::ios::out | std::ios::app),
      address(other.address),
      density(other.density),
      vx(other.vx),
      vy(other.vy),
      temp(other.temp),
      pressure(other.pressure),
      time(other.time) {
    if (!output.is_open()) warnUnopenable(path);
}

void StaticProbe::log_value() {
    density = density * 1.1889633406;
    vx = vx * 290.0137824208092;
    temp = ((0.0343786666667 * (density * 84107.99399999999)) / 100000.0 - 4.445041e-07) * temp;
    write_value(time / 1000000.0);
    write_value(density);
    write_value(vx);
    write_value(0.0);
    write_value(temp);
    newline();
}

void StaticProbe::write_value(double v) { output << std::scientific << std::setprecision(17) << v << "  "; }

void StaticProbe::write_value() { output << std::setprecision(12) << density << "  "; }

void StaticProbe::newline() { output << "\n"; }
