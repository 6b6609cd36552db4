#include "Simulation/Solver/src/FieldWriters.h"

#include <fmt/format.h>
#include <hdf5.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Configuration/Config.h"
#include "platform/device_api.h"

namespace fieldio {
namespace {

using std::uint64_t;

// A temporary file beside the target: renamed over the target by commit(),
// removed when the writer leaves without committing. An earlier file of the
// target's name stays untouched until the rename.
class TempFile {
public:
    explicit TempFile(const std::string& target) : target_(target) {
        namespace fs = std::filesystem;
        if (target.empty()) throw std::runtime_error("no file name given");
        const fs::path parent = fs::path(target).parent_path();
        std::error_code ec;
        if (!parent.empty() && !fs::is_directory(parent, ec))
            throw std::runtime_error(fmt::format("the folder \"{}\" does not exist", parent.string()));
        for (int i = 0;; ++i) {
            path_ = target + ".part" + (i ? std::to_string(i) : std::string());
            if (!fs::exists(fs::symlink_status(path_, ec))) break;
        }
    }
    ~TempFile() {
        if (created_ && !committed_) std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    // The caller has created the file at path() (exclusively).
    void created() { created_ = true; }
    void commit() {
        if (std::rename(path_.c_str(), target_.c_str()) != 0)
            throw std::runtime_error(fmt::format("cannot replace \"{}\": {}", target_, std::strerror(errno)));
        committed_ = true;
    }

private:
    std::string target_;
    std::string path_;
    bool created_ = false;
    bool committed_ = false;
};

// Stored value -> single precision, scaled in single precision; not-a-number -> 0.
inline float scaled(float v, float scale) {
    const float s = v * scale;
    return std::isnan(s) ? 0.0f : s;
}

// Scale factors, formed in double and rounded to single precision once.
struct Gas {
    double rho0, T0, R;
    explicit Gas(const Config& c)
        : rho0(c.params.variables[Density]), T0(c.params.variables[Temperature]), R(c.params.variables[GasConstant]) {}
};

uint64_t cellCount(uint64_t nx, uint64_t ny, uint64_t planes) {
    uint64_t n = 0, total = 0;
    if (__builtin_mul_overflow(nx, ny, &n) || __builtin_mul_overflow(n, planes, &total))
        throw std::runtime_error(fmt::format("a field stack of {} planes of {} x {} values is too large", planes, nx, ny));
    return n;
}

void checkStack(const void* fields, uint64_t nx, uint64_t ny, uint64_t planes) {
    if (!fields) throw std::runtime_error("no field stack");
    if (nx == 0 || ny == 0) throw std::runtime_error(fmt::format("empty lattice ({} x {})", nx, ny));
    if (planes < 6)
        throw std::runtime_error(fmt::format(
            "the field stack holds {} planes, 6 are needed (settings file: lattice -> fields)", planes));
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

// How a dataset's values are obtained from the field stack.
enum class Source {
    Plane,     // one plane
    Product,   // plane * plane2, in the storage precision
    Gradient,  // |central-difference gradient| of one plane, 0 on the border
};

struct DatasetSpec {
    const char* name;
    Source source;
    uint64_t plane;
    uint64_t plane2;
    float scale;
};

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
        const uint64_t byDefault = std::max<uint64_t>(1, (uint64_t{1} << 28) / nx);
        rows_ = std::min(rowsPerBlock ? rowsPerBlock : byDefault, ny);
        const uint64_t blockCells = nx * rows_;
        piece_ = std::min(blockCells, kPiece);
        halo_ = dimension == 2 ? nx + 1 : 1;
        out_ = std::make_unique_for_overwrite<float[]>(blockCells);
        stage_ = std::make_unique_for_overwrite<fp[]>(std::max(2 * piece_, piece_ + 2 * halo_));
        errorPending_ = cudaPeekAtLastError() != cudaSuccess;
    }

    void write(const DatasetSpec& spec, hid_t space, hid_t creation) {
        Handle ds(need(H5Dcreate2(file_, spec.name, H5T_NATIVE_FLOAT, space, H5P_DEFAULT, creation, H5P_DEFAULT),
                       "H5Dcreate2"),
                  H5Dclose);
        Handle fileSpace(need(H5Dget_space(ds.get()), "H5Dget_space"), H5Sclose);
        float* out = out_.get();
        for (uint64_t row = 0; row < ny_; row += rows_) {
            const uint64_t n = std::min(rows_, ny_ - row);
            const uint64_t first = row * nx_, count = n * nx_;
            switch (spec.source) {
                case Source::Plane: plane(spec.plane, first, count); break;
                case Source::Product: product(spec.plane, spec.plane2, first, count); break;
                case Source::Gradient: gradient(spec.plane, first, count); break;
            }
            for (uint64_t i = 0; i < count; ++i) out[i] = scaled(out[i], spec.scale);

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
        // error is ours, so it must not surface as a failed step later.
        if (!errorPending_) cudaGetLastError();
        throw std::runtime_error(fmt::format("device copy of {} values at field element {} failed: {}", count, offset,
                                             cudaGetErrorString(e)));
    }

    // Output cells [first, first + count) of the block.
    void plane(uint64_t p, uint64_t first, uint64_t count) {
        float* out = out_.get();
        fp* a = stage_.get();
        for (uint64_t s = 0; s < count; s += piece_) {
            const uint64_t n = std::min(piece_, count - s);
            copy(a, p * n_ + first + s, n);
            for (uint64_t j = 0; j < n; ++j) out[s + j] = static_cast<float>(a[j]);
        }
    }

    void product(uint64_t p, uint64_t q, uint64_t first, uint64_t count) {
        float* out = out_.get();
        fp* a = stage_.get();
        fp* b = a + piece_;
        for (uint64_t s = 0; s < count; s += piece_) {
            const uint64_t n = std::min(piece_, count - s);
            copy(a, p * n_ + first + s, n);
            copy(b, q * n_ + first + s, n);
            for (uint64_t j = 0; j < n; ++j) out[s + j] = static_cast<float>(a[j] * b[j]);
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
    void gradient(uint64_t p, uint64_t first, uint64_t count) {
        float* out = out_.get();
        fp* st = stage_.get();
        const uint64_t dy = dimension_ == 2 ? nx_ : 0;
        for (uint64_t s = 0; s < count; s += piece_) {
            const uint64_t n = std::min(piece_, count - s), c0 = first + s;
            const uint64_t lo = c0 > halo_ ? c0 - halo_ : 0, hi = std::min(c0 + n + halo_, n_);
            copy(st, p * n_ + lo, hi - lo);
            forCells(c0, n, [&](uint64_t j, bool inside) {
                if (!inside) {
                    out[s + j] = 0.0f;
                    return;
                }
                const fp* v = st + (c0 + j - lo);
                const fp gx = (v[1] - v[-1]) / fp(2);
                const fp gy = dy ? (v[dy] - v[-static_cast<std::int64_t>(dy)]) / fp(2) : fp(0);
                out[s + j] = static_cast<float>(std::sqrt(gx * gx + gy * gy));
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
};

template <class fp>
void writeSnapshot(const std::string& name, const fp* deviceFields, uint64_t nx, uint64_t ny, uint64_t planes,
                   int dimension, const Config& config, uint64_t rowsPerBlock) {
    if (dimension != 1 && dimension != 2)
        throw std::runtime_error(fmt::format("dimension {} (expected 1 or 2)", dimension));
    checkStack(deviceFields, nx, ny, planes);

    const Gas gas(config);
    const float vRef = static_cast<float>(std::sqrt(1.4 * gas.R * gas.T0) / 0.9885016944851435);
    const DatasetSpec datasets[6] = {
        {"density", Source::Plane, 2, 0, static_cast<float>(4.0 * gas.rho0)},
        {"vx", Source::Plane, 3, 0, vRef},
        {"vy", Source::Plane, 4, 0, vRef},
        {"temperature", Source::Plane, 5, 0, static_cast<float>(gas.T0 / 0.697954)},
        dimension == 2 ? DatasetSpec{"pressure", Source::Product, 2, 5, 1.4327592f}
                       : DatasetSpec{"pressure", Source::Plane, 3, 0, 1.4327592f},
        {"density_gradient", Source::Gradient, dimension == 2 ? 2u : 0u, 0, 1.0f},
    };

    TempFile tmp(name);
    Hdf5Quiet quiet;
    Handle file(need(H5Fcreate(tmp.path().c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate"), H5Fclose);
    tmp.created();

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
        scalar.close("H5Sclose");
    }

    const hsize_t dims[2] = {ny, nx};
    Handle space(need(H5Screate_simple(2, dims, nullptr), "H5Screate_simple"), H5Sclose);
    Handle creation(need(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate"), H5Pclose);
    const hsize_t chunk[2] = {std::min<hsize_t>(ny, 256), std::min<hsize_t>(nx, 256)};
    need(H5Pset_chunk(creation.get(), 2, chunk), "H5Pset_chunk");
    need(H5Pset_shuffle(creation.get()), "H5Pset_shuffle");
    if (deflateAvailable()) need(H5Pset_deflate(creation.get(), 6), "H5Pset_deflate");

    SnapshotWriter<fp> writer(file.get(), deviceFields, nx, ny, dimension, rowsPerBlock);
    for (const DatasetSpec& spec : datasets) writer.write(spec, space.get(), creation.get());

    creation.close("H5Pclose");
    space.close("H5Sclose");
    file.close("H5Fclose");
    tmp.commit();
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
    checkStack(host, nx, ny, planes);
    const uint64_t n = nx * ny;
    const Gas gas(config);
    const float vScale = static_cast<float>(std::sqrt(gas.R * gas.T0));
    const struct {
        const char* name;
        uint64_t plane;
        float scale;
    } arrays[6] = {
        {"density", 2, static_cast<float>(4.0 * gas.rho0)},
        {"vx", 3, vScale},
        {"vy", 4, vScale},
        {"temperature", 5, static_cast<float>(gas.T0)},
        {"pressure", 0, 1.0f},
        {"Mach", 1, 1.0f},
    };

    TempFile tmp(name);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(tmp.path().c_str(), "wbx"));
    if (!file) throw std::runtime_error(fmt::format("cannot create \"{}\": {}", tmp.path(), std::strerror(errno)));
    tmp.created();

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
        for (uint64_t s = 0; s < n; s += chunk) {
            const uint64_t count = std::min(chunk, n - s);
            for (uint64_t i = 0; i < count; ++i) {
                std::uint32_t w = std::bit_cast<std::uint32_t>(scaled(static_cast<float>(plane[s + i]), a.scale));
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
        throw std::runtime_error(fmt::format("cannot close \"{}\": {}", tmp.path(), std::strerror(errno)));
    tmp.commit();
}

// Runs a writer; any failure becomes one error naming the file and the cause.
template <class Body>
void reported(const char* what, const std::string& name, Body body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(fmt::format("{} \"{}\" not written: out of host memory", what, name));
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("{} \"{}\" not written: {}", what, name, e.what()));
    }
}

}  // namespace

bool deflateAvailable() {
    unsigned int config = 0;
    return H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0 && H5Zget_filter_info(H5Z_FILTER_DEFLATE, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

template <class fpstore>
void exportAsHDF5(const std::string& name, const fpstore* deviceFields, std::uint64_t nx, std::uint64_t ny,
                  std::uint64_t planes, int dimension, const Config& config, std::uint64_t rowsPerBlock) {
    reported("HDF5 snapshot", name,
             [&] { writeSnapshot(name, deviceFields, nx, ny, planes, dimension, config, rowsPerBlock); });
}

template <class fpstore>
void exportAsVTK(const std::string& name, const fpstore* hostFields, std::uint64_t nx, std::uint64_t ny,
                 std::uint64_t planes, const Config& config) {
    reported("VTK file", name, [&] { writeVtk(name, hostFields, nx, ny, planes, config); });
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
