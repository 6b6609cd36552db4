// Placeholder definitions until the writers are built.
#include "Simulation/Solver/src/FieldWriters.h"

#include <stdexcept>

namespace fieldio {

template <class fpstore>
void exportAsHDF5(const std::string& name, const fpstore*, std::uint64_t, std::uint64_t, std::uint64_t, int,
                  const Config&, std::uint64_t) {
    throw std::runtime_error("HDF5 snapshot writer not available: " + name);
}

template <class fpstore>
void exportAsVTK(const std::string& name, const fpstore*, std::uint64_t, std::uint64_t, std::uint64_t, const Config&) {
    throw std::runtime_error("VTK writer not available: " + name);
}

template void exportAsHDF5<float>(const std::string&, const float*, std::uint64_t, std::uint64_t, std::uint64_t, int,
                                  const Config&, std::uint64_t);
template void exportAsHDF5<double>(const std::string&, const double*, std::uint64_t, std::uint64_t, std::uint64_t, int,
                                   const Config&, std::uint64_t);
template void exportAsVTK<float>(const std::string&, const float*, std::uint64_t, std::uint64_t, std::uint64_t,
                                 const Config&);
template void exportAsVTK<double>(const std::string&, const double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                  const Config&);

}  // namespace fieldio
