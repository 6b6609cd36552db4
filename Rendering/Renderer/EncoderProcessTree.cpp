#include "Rendering/Renderer/EncoderProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
    char state = 0;  // 'Z' for a zombie
    long ppid = 0;
    long pgrp = 0;
    unsigned long long start = 0;  // start time: tells a reused process id apart
    unsigned long long used = 0;   // CPU ticks, its own and its reaped children's
};

// Reads /proc/<pid>/stat; false when it is not a process or is gone.
bool readProcess(long pid, ProcessEntry& p) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
    const char* rest = std::strrchr(buffer, ')');
    if (!rest) return false;
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (std::sscanf(rest + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld %*d %*d %*d %*d %llu",
                    &p.state, &p.ppid, &p.pgrp, &utime, &stime, &cutime, &cstime, &p.start) != 8)
        return false;
    p.used = utime + stime + static_cast<unsigned long long>(std::max(0LL, cutime) + std::max(0LL, cstime));
    return true;
}

// The shell's processes now: those of its process group, and every process
// descended from it by parent, whatever group it moved to.
std::map<long, ProcessEntry> processesOf(pid_t shell) {
    std::map<long, ProcessEntry> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            ProcessEntry p;
            if (readProcess(pid, p)) all[pid] = p;
        }
        ::closedir(proc);
    }
    std::map<long, ProcessEntry> members;
    for (const auto& [pid, p] : all)
        if (p.pgrp == shell || pid == shell) members[pid] = p;
    // Children of members until no new one is found.
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [pid, p] : all)
            if (!members.count(pid) && members.count(p.ppid)) {
                members[pid] = p;
                grown = true;
            }
    }
    return members;
}

// A group that may be signalled: not init's, not the run's own.
bool foreignGroup(long group) { return group > 1 && group != static_cast<long>(::getpgrp()); }

}  // namespace

void EncoderProcessTree::note() {
    for (const auto& [pid, p] : processesOf(shell_))
        if (pid != shell_) seen_.insert({pid, p.start});
}

void EncoderProcessTree::restartCount() { ticks_.clear(); }

bool EncoderProcessTree::worked() {
    bool used = false;
    std::map<Process, unsigned long long> ticks;
    for (const auto& [pid, p] : processesOf(shell_)) {
        const Process process{pid, p.start};
        ticks[process] = p.used;
        if (pid != shell_) seen_.insert(process);
        const auto before = ticks_.find(process);
        if (before == ticks_.end() ? p.used > 0 : p.used > before->second) used = true;
    }
    ticks_ = std::move(ticks);
    return used;
}

void EncoderProcessTree::signalGroups(int signal) const {
    if (shell_ <= 0) return;
    std::set<long> groups{static_cast<long>(shell_)};
    for (const auto& [pid, p] : processesOf(shell_)) groups.insert(p.pgrp);
    for (long group : groups)
        if (foreignGroup(group)) ::kill(static_cast<pid_t>(-group), signal);
}

std::vector<EncoderProcessTree::Process> EncoderProcessTree::leftovers() const {
    std::vector<Process> running;
    const std::map<long, ProcessEntry> now = processesOf(shell_);
    for (const auto& [pid, p] : now)
        if (pid != shell_ && p.state != 'Z') running.push_back({pid, p.start});
    // Descendants that left its group and lost their parent in it.
    for (const auto& [pid, start] : seen_) {
        if (now.count(pid)) continue;
        ProcessEntry p;
        if (readProcess(pid, p) && p.start == start && p.state != 'Z') running.push_back({pid, start});
    }
    return running;
}

void EncoderProcessTree::endLeftovers(spdlog::logger& log, const std::string& who, std::chrono::milliseconds grace) {
    if (shell_ <= 0) return;
    std::vector<Process> left = leftovers();
    if (left.empty()) return;
    const auto ids = [&] {
        std::vector<long> pids;
        for (const Process& p : left) pids.push_back(p.first);
        return fmt::format("{}", fmt::join(pids, ", "));
    };
    const auto send = [&](int signal) {
        signalGroups(signal);
        for (const auto& [pid, start] : left) {
            // Only the process it was found as: its id may have been freed
            // and taken by another since.
            ProcessEntry p;
            if (!readProcess(pid, p) || p.start != start) continue;
            if (foreignGroup(p.pgrp)) ::kill(static_cast<pid_t>(-p.pgrp), signal);
            ::kill(static_cast<pid_t>(pid), signal);
        }
    };
    // Gone within `grace`: true when nothing of it runs any more.
    const auto gone = [&] {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            left = leftovers();
            if (left.empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const std::string seconds = fmt::format("{:g} s", std::chrono::duration<double>(grace).count());
    log.warn("Encoder for {}: its shell has ended, but {} process{} it started still run{} ({}); sending SIGTERM", who,
             left.size(), left.size() == 1 ? "" : "es", left.size() == 1 ? "s" : "", ids());
    send(SIGTERM);
    if (gone()) return;
    log.warn("Encoder for {}: {} process{} it started did not end within {} after SIGTERM; sending SIGKILL", who,
             left.size(), left.size() == 1 ? "" : "es", seconds);
    send(SIGKILL);
    if (!gone())
        log.error("Encoder for {}: {} process{} it started did not end after SIGKILL ({}); left behind", who,
                  left.size(), left.size() == 1 ? "" : "es", ids());
}
