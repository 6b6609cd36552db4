// The processes of one encoder, as /proc shows them: its shell, the members
// of its process group and every process descended from its shell by parent,
// whatever group or session it moved to (`timeout` and job-control shells
// start groups of their own), and every such process seen since it started
// (by process id and start time, which tells a reused id apart). The
// encoder's waits measure its CPU time through it, and what remains of it
// once its shell has ended is ended through it.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class EncoderProcessTree {
public:
    // A process: its id and start time (clock ticks since boot).
    using Process = std::pair<long, unsigned long long>;

    EncoderProcessTree() = default;
    // The tree of the shell `shell`, which leads its own process group.
    explicit EncoderProcessTree(pid_t shell) : shell_(shell) {}

    // Notes the processes the shell has started (its group and descendants).
    void note();

    // Starts counting CPU time afresh: the next worked() counts from here.
    void restartCount();
    // True when one of its processes used CPU time since the last call (or
    // since restartCount()); notes the processes it finds.
    bool worked();

    // Sends `signal` to its process group and to the groups its descendants
    // started (found alive now, so their ids are in use by them), never to
    // the run's own group. Only while the shell is not reaped: until then
    // its id, which is its group's, cannot be taken by another process.
    void signalGroups(int signal) const;

    // The processes it started that still run (its shell aside): those of
    // its process group, their descendants, and the descendants seen before
    // (found by process id and start time).
    std::vector<Process> leftovers() const;

    // Ends what leftovers() finds: SIGTERM, then SIGKILL after `grace` to
    // what still runs, each logged with `who` (the output, as shown). Only
    // while the shell is not reaped (see signalGroups). A process is
    // signalled only while its id still has the start time it was found
    // with, so that a reused id is never signalled.
    void endLeftovers(spdlog::logger& log, const std::string& who, std::chrono::milliseconds grace);

private:
    pid_t shell_ = -1;
    std::set<Process> seen_;  // every process but the shell that a look found
    std::map<Process, unsigned long long> ticks_;  // CPU ticks of each, at the last count
};
