/*
 * Keeps the notices in one process-wide list guarded by one mutex; take swaps the whole list out
 * under that lock, so a notice added meanwhile waits for the next take.
 */
#include "Utils/Console/run_notices.h"

#include <mutex>
#include <utility>

namespace run_notices {

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::vector<Notice>& notices() {
    static std::vector<Notice> list;
    return list;
}

}  // namespace

void add(Kind kind, std::string message) {
    std::lock_guard<std::mutex> guard(lock());
    notices().push_back(Notice{kind, std::move(message)});
}

std::vector<Notice> take() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<Notice> out;
    out.swap(notices());
    return out;
}

void clear() {
    std::lock_guard<std::mutex> guard(lock());
    notices().clear();
}

}  // namespace run_notices
