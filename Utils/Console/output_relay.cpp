#include "Utils/Console/output_relay.h"

#include <ext/stdio_sync_filebuf.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

namespace console {

namespace {

// The relay's stream and what it collects. Made once and never closed: a
// library may keep the stdout pointer it saw during a run, and that stream
// must stay valid after the run.
struct Relay {
    std::mutex mutex;
    std::string text;
    std::atomic<bool> pending{false};
    bool collecting = false;  // under mutex
    std::FILE* processStdout = stdout;  // the stream the relay stands in for
    std::FILE* stream = nullptr;
    __gnu_cxx::stdio_sync_filebuf<char>* coutBuffer = nullptr;
};

ssize_t relayWrite(void* cookie, const char* data, std::size_t size) {
    Relay& relay = *static_cast<Relay*>(cookie);
    std::lock_guard<std::mutex> guard(relay.mutex);
    if (relay.collecting) {
        relay.text.append(data, size);
        relay.pending.store(true, std::memory_order_release);
        return static_cast<ssize_t>(size);
    }
    const std::size_t written = std::fwrite(data, 1, size, relay.processStdout);
    std::fflush(relay.processStdout);
    return written == 0 && size > 0 ? -1 : static_cast<ssize_t>(written);
}

Relay& relay() {
    static Relay* r = [] {
        Relay* made = new Relay;
        cookie_io_functions_t io{};
        io.write = &relayWrite;
        made->stream = fopencookie(made, "w", io);
        if (made->stream) {
            // Unbuffered: each print reaches the collected text at once, in
            // the order of the prints of both threads.
            std::setvbuf(made->stream, nullptr, _IONBF, 0);
            made->coutBuffer = new __gnu_cxx::stdio_sync_filebuf<char>(made->stream);
        }
        return made;
    }();
    return *r;
}

}  // namespace

OutputRelay::OutputRelay() {
    Relay& r = relay();
    if (!r.stream) return;  // no stream could be made: the output stays where it was
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (r.collecting) return;
    }
    std::cout.flush();
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.processStdout = stdout;
        r.collecting = true;
    }
    owner_ = true;
    previousStdout_ = stdout;
    stdout = r.stream;
    const std::ios_base::iostate state = std::cout.rdstate();
    previousCout_ = std::cout.rdbuf(r.coutBuffer);
    std::cout.clear(state);
}

OutputRelay::~OutputRelay() {
    const std::string rest = finish();
    if (!rest.empty()) writeThrough(rest);
}

bool OutputRelay::pending() const { return owner_ && relay().pending.load(std::memory_order_acquire); }

std::string OutputRelay::take() {
    if (!owner_) return {};
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.pending.store(false, std::memory_order_relaxed);
    return std::exchange(r.text, std::string());
}

std::string OutputRelay::finish() {
    if (!owner_ || finished_) return {};
    finished_ = true;
    Relay& r = relay();
    std::cout.flush();
    std::fflush(stdout);
    const std::ios_base::iostate state = std::cout.rdstate();
    std::cout.rdbuf(previousCout_);
    std::cout.clear(state);
    stdout = previousStdout_;
    std::lock_guard<std::mutex> guard(r.mutex);
    r.collecting = false;
    r.pending.store(false, std::memory_order_relaxed);
    return std::exchange(r.text, std::string());
}

void OutputRelay::writeThrough(std::string_view text) {
    Relay& r = relay();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::fwrite(text.data(), 1, text.size(), r.processStdout);
    std::fflush(r.processStdout);
}

}  // namespace console
