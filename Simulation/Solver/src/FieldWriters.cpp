#include "Simulation/Solver/src/FieldWriters.h"

#include <fmt/format.h>
#include <hdf5.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Utils/Configuration/Config.h"
#include "Utils/Console/escape.h"
#include "Utils/Files/temporary_file.h"
#include "Utils/lattice_layout.h"
#include "Utils/memory/saturating.h"
#include "platform/device_api.h"
#include "platform/device_support.h"

namespace fieldio {
namespace {

using std::uint64_t;

// The temporary file of `target` (files::TemporaryFile), ready to be
// written; throws why there is none.
files::TemporaryFile heldTemporary(const std::string& target) {
    files::TemporaryFile tmp(target);
    if (!tmp.ready()) throw std::runtime_error(tmp.cause());
    return tmp;
}

// Renames the complete temporary over its target; throws why it cannot be.
// A temporary that is not published is removed when `tmp` goes.
void publish(files::TemporaryFile& tmp) {
    const int error = tmp.publish(files::Earlier::Replace);
    if (error == 0) return;
    const std::string vanished = tmp.vanished();
    throw std::runtime_error(fmt::format("cannot replace {}: {}{}{}", text::quoted(tmp.target()), std::strerror(error),
                                         vanished.empty() ? "" : "; ", vanished));
}

// Stored value -> single precision, scaled in single precision; not-a-number -> 0.
inline float scaled(float v, float scale) {
    const float s = v * scale;
    return std::isnan(s) ? 0.0f : s;
}

inline float notNaN(float v) { return std::isnan(v) ? 0.0f : v; }

// The unit of the 2-D density datasets and arrays: 4 rho0 per lattice density
// unit, fixed by the snapshot and VTK files already written.
constexpr double kDensityScale2D = 4.0;

// How one dataset (or VTK array) is formed from the field stack.
enum class Source {
    Plane,       // plane * scale
    Zero,        // 0 in every cell (the 1-D model has no y velocity)
    Pressure1D,  // the 1-D pressure plane in Pa: factor = P0
    IdealGas,    // (plane * scale) * R * (plane2 * scale2), cell by cell: factor = R
    Gradient,    // |central-difference gradient of plane| * scale, 0 on the border
};

struct FieldSpec {
    const char* name;
    Source source;
    uint64_t plane = 0;
    float scale = 1.0f;
    uint64_t plane2 = 0;
    float scale2 = 1.0f;
    double factor = 0.0;
    bool countNaN = false;  // count not-a-number stored values (the density plane)
};

// The value of one cell from its stored values a (plane) and b (plane2), for
// every source but Gradient. Scales apply in single precision; the ideal-gas
// product of the two stored single-precision values and the 1-D pressure are
// formed in double and rounded once.
template <class fp>
float cellValue(const FieldSpec& s, fp a, fp b) {
    switch (s.source) {
        case Source::Plane: return scaled(static_cast<float>(a), s.scale);
        case Source::Zero: return 0.0f;
        case Source::Pressure1D:
            return notNaN(static_cast<float>((static_cast<double>(a) - Pipeline1D::kPressureOffset) /
                                             Pipeline1D::kPressureAtRest * s.factor));
        case Source::IdealGas: {
            const double rho = scaled(static_cast<float>(a), s.scale);
            const double T = scaled(static_cast<float>(b), s.scale2);
            return notNaN(static_cast<float>(rho * s.factor * T));
        }
        case Source::Gradient: break;
    }
    return 0.0f;
}

// The gas of the case: scale factors are formed in double and rounded to
// single precision once.
struct Gas {
    double rho0, T0, R, P0, c0, dx;
    explicit Gas(const Config& c)
        : rho0(c.params.variables[Density]),
          T0(c.params.variables[Temperature]),
          R(c.params.variables[GasConstant]),
          P0(c.params.variables[Pressure]),
          c0(c.params.variables[Csound]),
          dx(c.params.dx) {}
};

float single(double v) { return static_cast<float>(v); }

// The datasets of a snapshot, in file order. 2-D: the lattice's density,
// velocity and temperature planes with the snapshot's scales, the pressure of
// those stored values by the ideal-gas law; 1-D: the planes in the units of
// the case's rho0, c0 / sqrt(1.4), T0 and P0 (the reference state of the
// model's initial state). The density gradient is in the density dataset's
// units per metre.
std::vector<FieldSpec> snapshotDatasets(int dimension, const Gas& g) {
    if (dimension == 2) {
        // The lattice's sound speed sqrt(kGamma THETA0) is the gas's sqrt(kGamma R T0);
        // the lattice temperature THETA0 is T0.
        const float rho = single(kDensityScale2D * g.rho0);
        const float v = single(std::sqrt(Pipeline2D::kGamma * g.R * g.T0) / Pipeline2D::kLatticeSoundSpeed);
        const float T = single(g.T0 / Pipeline2D::THETA0);
        return {
            {"density", Source::Plane, plane::Density, rho, 0, 1.0f, 0.0, true},
            {"vx", Source::Plane, plane::Vx, v},
            {"vy", Source::Plane, plane::Vy, v},
            {"temperature", Source::Plane, plane::Temperature, T},
            {"pressure", Source::IdealGas, plane::Density, rho, plane::Temperature, T, g.R},
            {"density_gradient", Source::Gradient, plane::Density, single(kDensityScale2D * g.rho0 / g.dx)},
        };
    }
    return {
        {"density", Source::Plane, plane1d::Density, single(g.rho0), 0, 1.0f, 0.0, true},
        {"vx", Source::Plane, plane1d::Velocity, single(g.c0 / Pipeline1D::kLatticeSoundSpeed)},
        {"vy", Source::Zero},
        {"temperature", Source::Plane, plane1d::Temperature, single(g.T0)},
        {"pressure", Source::Pressure1D, plane1d::Pressure, 1.0f, 0, 1.0f, g.P0},
        {"density_gradient", Source::Gradient, plane1d::Density, single(g.rho0 / g.dx)},
    };
}

// The arrays of a legacy VTK file, in file order, each one plane of the
// 2-D field stack times the format's own scale (the same table in either
// dimension): density 4 rho0, velocities sqrt(R T0), temperature T0; the
// full layout's pressure and Mach planes as stored.
std::vector<FieldSpec> vtkArrays(const Gas& g) {
    const float v = single(std::sqrt(g.R * g.T0));
    return {
        {"density", Source::Plane, plane::Density, single(kDensityScale2D * g.rho0)},
        {"vx", Source::Plane, plane::Vx, v},
        {"vy", Source::Plane, plane::Vy, v},
        {"temperature", Source::Plane, plane::Temperature, single(g.T0)},
        {"pressure", Source::Plane, planeFull::Pressure, 1.0f},
        {"Mach", Source::Plane, planeFull::Mach, 1.0f},
    };
}

// Planes a list of fields reads.
uint64_t planesNeeded(const std::vector<FieldSpec>& specs) {
    uint64_t n = 0;
    for (const FieldSpec& s : specs) {
        if (s.source == Source::Zero) continue;
        n = std::max(n, s.plane + 1);
        if (s.source == Source::IdealGas) n = std::max(n, s.plane2 + 1);
    }
    return n;
}

void checkDimension(int dimension) {
    if (dimension != 1 && dimension != 2)
        throw std::runtime_error(fmt::format("dimension {} (expected 1 or 2)", dimension));
}

uint64_t cellCount(uint64_t nx, uint64_t ny, uint64_t planes) {
    uint64_t n = 0, total = 0;
    if (__builtin_mul_overflow(nx, ny, &n) || __builtin_mul_overflow(n, planes, &total))
        throw std::runtime_error(fmt::format("a field stack of {} planes of {} x {} values is too large", planes, nx, ny));
    return n;
}

void checkStack(const void* fields, uint64_t nx, uint64_t ny, uint64_t planes, uint64_t needed) {
    if (!fields) throw std::runtime_error("no field stack");
    if (nx == 0 || ny == 0) throw std::runtime_error(fmt::format("empty lattice ({} x {})", nx, ny));
    if (planes < needed)
        throw std::runtime_error(fmt::format(
            "the field stack holds {} planes, {} are needed (settings file: lattice -> fields)", planes, needed));
    cellCount(nx, ny, planes);
}

// ---------------------------------------------------------------------------
// HDF5 helpers.

// HDF5 1.10 keeps the identifier of a file whose close failed (a full disk, a
// write error) after it has destroyed the file, and the library's clean-up at
// process exit then crashes on that identifier. Every file the writer opens is
// closed (or destroyed by a failed close) before it returns, so that clean-up
// is not needed; it can only be switched off before the library starts.
[[maybe_unused]] const bool kNoExitCleanup = H5dont_atexit() >= 0;

// Silences HDF5's own error printing while the writer runs (the cause goes
// into the writer's exception instead) and restores it afterwards.
class Hdf5Quiet {
public:
    Hdf5Quiet() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~Hdf5Quiet() {
        H5Eclear2(H5E_DEFAULT);
        H5Eset_auto2(H5E_DEFAULT, func_, data_);
    }
    Hdf5Quiet(const Hdf5Quiet&) = delete;
    Hdf5Quiet& operator=(const Hdf5Quiet&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// "<call> failed" with the innermost description of HDF5's error stack.
std::string hdf5Failure(const char* call) {
    std::string detail;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
            if (e && e->desc) *static_cast<std::string*>(out) = e->desc;
            return 0;
        },
        &detail);
    H5Eclear2(H5E_DEFAULT);
    return detail.empty() ? fmt::format("{} failed", call) : fmt::format("{} failed: {}", call, detail);
}

hid_t need(hid_t id, const char* call) {
    if (id < 0) throw std::runtime_error(hdf5Failure(call));
    return id;
}
void need(herr_t status, const char* call) {
    if (status < 0) throw std::runtime_error(hdf5Failure(call));
}

// An HDF5 identifier closed by its closer; close() reports a failing close,
// the destructor (error paths) closes silently.
class Handle {
public:
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    ~Handle() {
        if (id_ >= 0) closer_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    hid_t get() const { return id_; }
    void close(const char* call) {
        const hid_t id = id_;
        id_ = -1;
        need(closer_(id), call);
    }

private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

void writeAttribute(hid_t file, hid_t scalar, const char* name, hid_t type, const void* value) {
    Handle a(need(H5Acreate2(file, name, type, scalar, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2"), H5Aclose);
    need(H5Awrite(a.get(), type, value), "H5Awrite");
    a.close("H5Aclose");
}

// Streams datasets from the device field stack to the file in row blocks.
// Host memory: the single-precision output of one block (nx * rows values)
// and a staging area, through which every device copy goes, for two pieces
// of at most kPiece stored values (or one piece with a halo of a row and a
// cell on either side).
template <class fp>
class SnapshotWriter {
public:
    static constexpr uint64_t kPiece = uint64_t{1} << 16;

    SnapshotWriter(hid_t file, const fp* device, uint64_t nx, uint64_t ny, int dimension, uint64_t rowsPerBlock)
        : file_(file), device_(device), nx_(nx), ny_(ny), n_(nx * ny), dimension_(dimension) {
        const Sizes sizes = sizesFor(nx, ny, dimension, rowsPerBlock);
        rows_ = sizes.rows;
        piece_ = sizes.piece;
        halo_ = sizes.halo;
        out_ = std::make_unique_for_overwrite<float[]>(sizes.outputValues);
        stage_ = std::make_unique_for_overwrite<fp[]>(sizes.stagedValues);
        errorPending_ = cudaPeekAtLastError() != cudaSuccess;
    }

    // Rows per block, piece and halo, and the lengths of the two host buffers.
    struct Sizes {
        uint64_t rows, piece, halo, outputValues, stagedValues;
    };
    static Sizes sizesFor(uint64_t nx, uint64_t ny, int dimension, uint64_t rowsPerBlock) {
        Sizes z{};
        const uint64_t byDefault = std::max<uint64_t>(1, (uint64_t{1} << 28) / nx);
        z.rows = std::min(rowsPerBlock ? rowsPerBlock : byDefault, ny);
        z.outputValues = nx * z.rows;
        z.piece = std::min(z.outputValues, kPiece);
        z.halo = dimension == 2 ? nx + 1 : 1;
        z.stagedValues = std::max(2 * z.piece, z.piece + 2 * z.halo);
        return z;
    }

    // Not-a-number stored values met so far in the fields marked countNaN.
    uint64_t nanCount() const { return nanCount_; }

    void write(const FieldSpec& spec, hid_t space, hid_t creation) {
        Handle ds(need(H5Dcreate2(file_, spec.name, H5T_NATIVE_FLOAT, space, H5P_DEFAULT, creation, H5P_DEFAULT),
                       "H5Dcreate2"),
                  H5Dclose);
        Handle fileSpace(need(H5Dget_space(ds.get()), "H5Dget_space"), H5Sclose);
        float* out = out_.get();
        for (uint64_t row = 0; row < ny_; row += rows_) {
            const uint64_t n = std::min(rows_, ny_ - row);
            const uint64_t first = row * nx_, count = n * nx_;
            if (spec.source == Source::Gradient)
                gradient(spec, first, count);
            else
                cells(spec, first, count);

            const hsize_t start[2] = {row, 0}, extent[2] = {n, nx_};
            need(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, extent, nullptr),
                 "H5Sselect_hyperslab");
            Handle memSpace(need(H5Screate_simple(2, extent, nullptr), "H5Screate_simple"), H5Sclose);
            need(H5Dwrite(ds.get(), H5T_NATIVE_FLOAT, memSpace.get(), fileSpace.get(), H5P_DEFAULT, out), "H5Dwrite");
            memSpace.close("H5Sclose");
        }
        fileSpace.close("H5Sclose");
        ds.close("H5Dclose");
    }

private:
    // Copies `count` stored values from device element `offset` to `dst`.
    void copy(fp* dst, uint64_t offset, uint64_t count) {
        const cudaError_t e = cudaMemcpy(dst, device_ + offset, count * sizeof(fp), cudaMemcpyDeviceToHost);
        if (e == cudaSuccess) return;
        // The failure is reported by the exception; the runtime's pending
        // error is ours, so it must not surface as a failed step later (one
        // pending before the writer began stays for the step checks).
        if (!errorPending_) device::cleared(e);
        throw std::runtime_error(fmt::format("device copy of {} values at field element {} failed: {}", count, offset,
                                             cudaGetErrorString(e)));
    }

    // Output cells [first, first + count) of the block, cell by cell.
    void cells(const FieldSpec& spec, uint64_t first, uint64_t count) {
        float* out = out_.get();
        if (spec.source == Source::Zero) {
            std::fill(out, out + count, 0.0f);
            return;
        }
        const bool two = spec.source == Source::IdealGas;
        fp* a = stage_.get();
        fp* b = a + piece_;
        for (uint64_t s = 0; s < count; s += piece_) {
            const uint64_t n = std::min(piece_, count - s);
            copy(a, spec.plane * n_ + first + s, n);
            if (two) copy(b, spec.plane2 * n_ + first + s, n);
            for (uint64_t j = 0; j < n; ++j) out[s + j] = cellValue(spec, a[j], two ? b[j] : fp(0));
            if (spec.countNaN)
                for (uint64_t j = 0; j < n; ++j) nanCount_ += std::isnan(a[j]) ? 1 : 0;
        }
    }

    // Calls f(i, interior) for the cells [first, first + count), in order;
    // interior: not on the one-cell border (1-D runs: not the end cells).
    template <class F>
    void forCells(uint64_t first, uint64_t count, F f) const {
        uint64_t x = first % nx_, y = first / nx_;
        for (uint64_t i = 0; i < count; ++i) {
            f(i, x > 0 && x + 1 < nx_ && (dimension_ == 1 || (y > 0 && y + 1 < ny_)));
            if (++x == nx_) x = 0, ++y;
        }
    }

    // Each piece of cells is staged with a halo of one row and one cell on
    // either side, which holds every neighbour an interior cell reads.
    void gradient(const FieldSpec& spec, uint64_t first, uint64_t count) {
        float* out = out_.get();
        fp* st = stage_.get();
        const uint64_t dy = dimension_ == 2 ? nx_ : 0;
        for (uint64_t s = 0; s < count; s += piece_) {
            const uint64_t n = std::min(piece_, count - s), c0 = first + s;
            const uint64_t lo = c0 > halo_ ? c0 - halo_ : 0, hi = std::min(c0 + n + halo_, n_);
            copy(st, spec.plane * n_ + lo, hi - lo);
            forCells(c0, n, [&](uint64_t j, bool inside) {
                if (!inside) {
                    out[s + j] = 0.0f;
                    return;
                }
                const fp* v = st + (c0 + j - lo);
                const fp gx = (v[1] - v[-1]) / fp(2);
                const fp gy = dy ? (v[dy] - v[-static_cast<std::int64_t>(dy)]) / fp(2) : fp(0);
                out[s + j] = scaled(static_cast<float>(std::sqrt(gx * gx + gy * gy)), spec.scale);
            });
        }
    }

    hid_t file_;
    const fp* device_;
    uint64_t nx_, ny_, n_;
    int dimension_;
    uint64_t rows_ = 1, piece_ = 1, halo_ = 1;
    std::unique_ptr<float[]> out_;
    std::unique_ptr<fp[]> stage_;
    bool errorPending_ = false;
    uint64_t nanCount_ = 0;
};

}  // namespace

std::uint64_t snapshotHostBytes(std::uint64_t nx, std::uint64_t ny, int dimension, std::uint64_t storedBytes) {
    if (nx == 0 || ny == 0) return 0;
    const auto z = SnapshotWriter<double>::sizesFor(nx, ny, dimension, 0);
    return saturatingSum({saturatingProduct(z.outputValues, sizeof(float)), saturatingProduct(z.stagedValues,
                                                                                             storedBytes)});
}

namespace {

template <class fp>
SnapshotSummary writeSnapshot(const std::string& name, const fp* deviceFields, uint64_t nx, uint64_t ny,
                              uint64_t planes, int dimension, const Config& config, double time,
                              uint64_t rowsPerBlock) {
    checkDimension(dimension);
    const std::vector<FieldSpec> datasets = snapshotDatasets(dimension, Gas(config));
    checkStack(deviceFields, nx, ny, planes, planesNeeded(datasets));

    // Removed however the write fails, also when the library fails to
    // create it after making an empty file (a full disk).
    files::TemporaryFile tmp = heldTemporary(name);
    Hdf5Quiet quiet;
    Handle file(need(H5Fcreate(tmp.path().c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate"), H5Fclose);

    {
        Handle scalar(need(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
        const SolverParams& p = config.params;
        const unsigned long long size[2] = {nx, ny};
        const unsigned long long origin = static_cast<unsigned long long>(p.location);
        const double res = static_cast<double>(p.height);
        const double* gasVars = p.variables;
        const hid_t u64 = H5T_NATIVE_ULLONG, f64 = H5T_NATIVE_DOUBLE;
        const hid_t f = file.get(), s = scalar.get();
        writeAttribute(f, s, "nx", u64, &size[0]);
        writeAttribute(f, s, "ny", u64, &size[1]);
        writeAttribute(f, s, "dx", f64, &p.dx);
        writeAttribute(f, s, "dy", f64, &p.dx);
        writeAttribute(f, s, "mx", f64, &config.mx);
        writeAttribute(f, s, "px", f64, &config.px);
        writeAttribute(f, s, "res", f64, &res);
        writeAttribute(f, s, "noseX", f64, &p.noseX);
        writeAttribute(f, s, "noseY", f64, &p.noseY);
        writeAttribute(f, s, "P0", f64, &gasVars[Pressure]);
        writeAttribute(f, s, "T0", f64, &gasVars[Temperature]);
        writeAttribute(f, s, "rho0", f64, &gasVars[Density]);
        writeAttribute(f, s, "origin", u64, &origin);
        writeAttribute(f, s, "time", f64, &time);
        scalar.close("H5Sclose");
    }

    const hsize_t dims[2] = {ny, nx};
    Handle space(need(H5Screate_simple(2, dims, nullptr), "H5Screate_simple"), H5Sclose);
    Handle creation(need(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate"), H5Pclose);
    const hsize_t chunk[2] = {std::min<hsize_t>(ny, 256), std::min<hsize_t>(nx, 256)};
    need(H5Pset_chunk(creation.get(), 2, chunk), "H5Pset_chunk");
    need(H5Pset_shuffle(creation.get()), "H5Pset_shuffle");
    if (deflateAvailable()) need(H5Pset_deflate(creation.get(), 6), "H5Pset_deflate");
    // No creation and modification times in the datasets' headers: two runs
    // of one case write byte-identical files.
    need(H5Pset_obj_track_times(creation.get(), false), "H5Pset_obj_track_times");

    SnapshotWriter<fp> writer(file.get(), deviceFields, nx, ny, dimension, rowsPerBlock);
    for (const FieldSpec& spec : datasets) writer.write(spec, space.get(), creation.get());

    creation.close("H5Pclose");
    space.close("H5Sclose");
    file.close("H5Fclose");
    publish(tmp);
    return {time, nx * ny, writer.nanCount()};
}

// ---------------------------------------------------------------------------
// Legacy VTK.

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void put(std::FILE* f, const void* data, std::size_t bytes) {
    if (std::fwrite(data, 1, bytes, f) != bytes)
        throw std::runtime_error(fmt::format("short write: {}", std::strerror(errno)));
}
void put(std::FILE* f, const std::string& text) { put(f, text.data(), text.size()); }

template <class fp>
void writeVtk(const std::string& name, const fp* host, uint64_t nx, uint64_t ny, uint64_t planes,
              const Config& config) {
    const std::vector<FieldSpec> arrays = vtkArrays(Gas(config));
    checkStack(host, nx, ny, planes, planesNeeded(arrays));
    const uint64_t n = nx * ny;

    files::TemporaryFile tmp = heldTemporary(name);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(tmp.path().c_str(), "wbx"));
    if (!file) throw std::runtime_error(fmt::format("cannot create {}: {}", text::quoted(tmp.path()), std::strerror(errno)));

    std::ostringstream header;
    header << "# vtk DataFile Version 3.0\n"
           << "Simulation Fields\n"
           << "BINARY\n"
           << "DATASET STRUCTURED_POINTS\n"
           << "DIMENSIONS " << nx << " " << ny << " 1\n"
           << "ORIGIN 0.0 0.0 0.0\n"
           << "SPACING " << config.params.dx << " " << config.params.dx << " 1.0\n"
           << "\n"
           << "POINT_DATA " << n << "\n";
    put(file.get(), header.str());

    constexpr uint64_t chunk = uint64_t{1} << 20;
    std::vector<std::uint32_t> words(std::min(n, chunk));
    for (const auto& a : arrays) {
        put(file.get(), fmt::format("SCALARS {} float 1\nLOOKUP_TABLE default\n", a.name));
        const fp* plane = host + a.plane * n;
        const fp* plane2 = host + a.plane2 * n;
        for (uint64_t s = 0; s < n; s += chunk) {
            const uint64_t count = std::min(chunk, n - s);
            for (uint64_t i = 0; i < count; ++i) {
                const float v = a.source == Source::Zero ? 0.0f : cellValue(a, plane[s + i], plane2[s + i]);
                std::uint32_t w = std::bit_cast<std::uint32_t>(v);
                if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
                words[i] = w;
            }
            put(file.get(), words.data(), count * sizeof(std::uint32_t));
        }
        put(file.get(), "\n");
    }
    if (std::fflush(file.get()) != 0)
        throw std::runtime_error(fmt::format("short write: {}", std::strerror(errno)));
    if (std::fclose(file.release()) != 0)
        throw std::runtime_error(fmt::format("cannot close {}: {}", text::quoted(tmp.path()), std::strerror(errno)));
    publish(tmp);
}

// Runs a writer; any failure becomes one error naming the file (escaped, as
// it goes into a log line) and the cause.
template <class Body>
auto reported(const char* what, const std::string& name, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(fmt::format("{} {} not written: out of host memory", what, text::quoted(name)));
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("{} {} not written: {}", what, text::quoted(name), e.what()));
    }
}

}  // namespace

bool deflateAvailable() {
    unsigned int config = 0;
    return H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0 && H5Zget_filter_info(H5Z_FILTER_DEFLATE, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

template <class fpstore>
SnapshotSummary exportAsHDF5(const std::string& name, const fpstore* deviceFields, std::uint64_t nx,
                             std::uint64_t ny, std::uint64_t planes, int dimension, const Config& config,
                             double time, std::uint64_t rowsPerBlock) {
    return reported("HDF5 snapshot", name, [&] {
        return writeSnapshot(name, deviceFields, nx, ny, planes, dimension, config, time, rowsPerBlock);
    });
}

template <class fpstore>
void exportAsVTK(const std::string& name, const fpstore* hostFields, std::uint64_t nx, std::uint64_t ny,
                 std::uint64_t planes, const Config& config) {
    reported("VTK file", name, [&] { writeVtk(name, hostFields, nx, ny, planes, config); });
}

template SnapshotSummary exportAsHDF5<float>(const std::string&, const float*, std::uint64_t, std::uint64_t,
                                             std::uint64_t, int, const Config&, double, std::uint64_t);
template SnapshotSummary exportAsHDF5<double>(const std::string&, const double*, std::uint64_t, std::uint64_t,
                                              std::uint64_t, int, const Config&, double, std::uint64_t);
template void exportAsVTK<float>(const std::string&, const float*, std::uint64_t, std::uint64_t, std::uint64_t,
                                 const Config&);
template void exportAsVTK<double>(const std::string&, const double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                  const Config&);

}  // namespace fieldio
