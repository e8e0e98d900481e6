// A closed output pipe (`marvok-read ... | head -1`) must be an error the
// tool reports, with its exit status and summary, not a silent death: on
// POSIX systems the signal a write to it raises is ignored, so the write
// fails with EPIPE instead. pipes_posix.cpp and pipes_win.cpp.
#pragma once

namespace marvok::read::pipes {

void ignore_broken_pipe();

}  // namespace marvok::read::pipes
