/*
 * Describes the machine's compute devices. The DeviceList constructor asks the CUDA runtime for
 * its device count and builds one CUDADevice per GPU. It then splits a cpuinfo file into processor
 * blocks and adds one INTELDevice per distinct physical id. Every device gets a 100-sample memory
 * and utilisation history from allocateHistory, which update_buffer fills. The list moves the
 * devices out of a vector of unique_ptr into a raw array that its destructor frees, so a
 * constructor that throws partway still frees the devices already built.
 */
#include "Utils/Device/Device.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Utils/Configuration/Log.h"
#include "platform/device_support.h"

namespace {

constexpr std::int32_t kHistorySamples = 100;

// One processor block of a cpuinfo file (blocks are separated by blank lines).
struct Processor {
    bool hasPackage = false;
    int package = 0;
    std::string model;
};

bool startsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<Processor> readProcessors(const std::string& path) {
    std::vector<Processor> processors;
    std::ifstream in(path);
    Processor current;
    bool open = false;
    // Pushes a block only if it saw a non-blank line, so runs of blank lines or a file that does
    // not open add no empty Processor.
    auto close = [&] {
        if (open) processors.push_back(current);
        current = Processor{};
        open = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            close();
            continue;
        }
        open = true;
        int id = 0;
        // A space in an sscanf format matches any run of whitespace, so "physical id\t: 1" also
        // reads as 1.
        if (startsWith(line, "physical id") && std::sscanf(line.c_str(), "physical id : %d", &id) == 1) {
            current.hasPackage = true;
            current.package = id;
        } else if (startsWith(line, "model name")) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                const std::size_t start = line.find_first_not_of(" \t", colon + 1);
                // For "model name\t: X" this keeps "X", skipping the blanks after the colon;
                // nothing after the colon gives an empty model.
                current.model = start == std::string::npos ? std::string() : line.substr(start);
            }
        }
    }
    // Keeps the last block when the file does not end with a blank line.
    close();
    return processors;
}

// Stage text of a runtime call for one device.
std::string deviceCall(const char* call, int id) { return fmt::format("{} for CUDA device {} failed", call, id); }

}  // namespace

void GenericDevice::update_buffer(float memory, float util) {
    // A device whose history was never allocated ignores samples.
    if (data.size <= 0 || !data.memory || !data.util) return;
    // Slot 0 is written only by shifting. With size 3, samples a, b, c fill slots 1 and 2, then
    // shift, leaving a, b, c in slots 0 to 2.
    if (data.index < data.size - 1) {
        ++data.index;
    } else {
        for (std::int32_t i = 1; i < data.size; ++i) {
            data.memory[i - 1] = data.memory[i];
            data.util[i - 1] = data.util[i];
        }
    }
    data.memory[data.index] = memory;
    data.util[data.index] = util;
}

void GenericDevice::allocateHistory(std::int32_t samples) {
    memoryHistory_ = std::make_unique<float[]>(samples);
    utilHistory_ = std::make_unique<float[]>(samples);
    data.memory = memoryHistory_.get();
    data.util = utilHistory_.get();
    data.size = samples;
    data.index = 0;
}

void GenericDevice::setName(const char* text) {
    // The precision caps the copy at 255 characters, leaving room for the terminator; a null text
    // gives an empty name.
    std::snprintf(name, sizeof(name), "%.255s", text ? text : "");
}

CUDADevice::CUDADevice(int deviceId) : CUDADevice(deviceId, nullptr) {}

CUDADevice::CUDADevice(int deviceId, Log* deviceLog) : log(deviceLog) {
    id = deviceId;
    device::throwOnError(cudaGetDeviceProperties(&prop, deviceId), deviceCall("cudaGetDeviceProperties", deviceId));
    int ratio = 0;
    device::throwOnError(cudaDeviceGetAttribute(&ratio, cudaDevAttrSingleToDoublePrecisionPerfRatio, deviceId),
                         deviceCall("cudaDeviceGetAttribute(SingleToDoublePrecisionPerfRatio)", deviceId));
    fpratio = ratio;
    // Forces a terminator in case the runtime filled every byte of the name.
    prop.name[sizeof(prop.name) - 1] = '\0';
    if (log) log_properties();
    setName(prop.name);
    allocateHistory(kHistorySamples);
}

void CUDADevice::log_properties() {
    if (!log) return;
    log->log_table("Computed Parameters", {Row{"β", prop.name, ""}});
}

void CUDADevice::log_properties(std::shared_ptr<spdlog::logger>& logger) {
    logger->info("GPU properties:");
    logger->info("GPU memory utilization:");
    logger->info("FP64:FP32 {:d}", fpratio);
}

INTELDevice::INTELDevice(int deviceId, const char* model, const std::string& cpuinfoPath) {
    id = deviceId;
    setName(model);
    allocateHistory(kHistorySamples);

    std::ifstream in(cpuinfoPath);
    std::string line;
    while (std::getline(in, line)) {
        float mhz = 0.0f;
        int cores = 0;
        // Keeps only the first matching line, since a value that is no longer 0 stops later lines;
        // a reading of 0 lets a later line replace it.
        if (prop.frequency == 0.0f && startsWith(line, "cpu MHz") && std::sscanf(line.c_str(), "cpu MHz\t: %f", &mhz) == 1)
            prop.frequency = mhz;
        else if (prop.cores == 0 && startsWith(line, "cpu cores") &&
                 std::sscanf(line.c_str(), "cpu cores\t: %d", &cores) == 1)
            prop.cores = cores;
    }
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        // Multiplies in double so that totalram times mem_unit cannot wrap; 17179869184 bytes
        // gives 16.0 GiB.
        const double bytes = static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit);
        prop.memory = static_cast<float>(bytes / 1024.0 / 1024.0 / 1024.0);
    }
}

DeviceList::DeviceList(const std::string& cpuinfoPath) {
    std::vector<std::unique_ptr<GenericDevice>> entries;
    int gpus = 0;
    // No CUDA device (or no driver): CPU packages only.
    if (device::cleared(cudaGetDeviceCount(&gpus)) != cudaSuccess) gpus = 0;
    for (int i = 0; i < gpus; ++i) entries.push_back(std::make_unique<CUDADevice>(i));

    std::vector<int> seen;
    for (const Processor& p : readProcessors(cpuinfoPath)) {
        // Blocks with no physical id are skipped. Ids 0, 0, 1, 1 give two CPU entries.
        if (!p.hasPackage || std::find(seen.begin(), seen.end(), p.package) != seen.end()) continue;
        seen.push_back(p.package);
        // The id is the list position, so with two GPUs the first CPU package gets id 2. Each
        // package reads the cpuinfo file again.
        entries.push_back(std::make_unique<INTELDevice>(static_cast<int>(entries.size()), p.model.c_str(), cpuinfoPath));
    }

    cuda_devices = gpus;
    count = static_cast<std::int32_t>(entries.size());
    if (count > 0) {
        devices = new GenericDevice*[count];
        // The array now owns each device; with count 0, devices stays null and the destructor
        // deletes nothing.
        for (std::int32_t i = 0; i < count; ++i) devices[i] = entries[i].release();
    }
}

DeviceList::~DeviceList() {
    for (std::int32_t i = 0; i < count; ++i) delete devices[i];
    delete[] devices;
}
