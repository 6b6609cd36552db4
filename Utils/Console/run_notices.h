// Notices a run leaves for its caller: things that did not stop the run but
// that the caller must see (a key no loader reads, an output that was not
// written). Any layer adds them while the run goes on; the Python module
// clears them before a run and turns each into a Python warning after it.
#pragma once

#include <string>
#include <vector>

namespace run_notices {

enum class Kind {
    UnknownKey,        // a key in an input file that no loader reads (UserWarning)
    InputWarning,      // a value the run accepts that will not do all it seems to ask (UserWarning)
    OutputNotWritten,  // a requested video, snapshot or probe file that was not written in full (RuntimeWarning)
};

struct Notice {
    Kind kind;
    std::string message;
};

// Thread-safe: the simulation thread, the render loop and the loaders add.
void add(Kind kind, std::string message);

// Every notice added since the last take or clear, in the order added; the
// list is empty afterwards.
std::vector<Notice> take();

void clear();

}  // namespace run_notices
