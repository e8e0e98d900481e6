// The standard streams, made fit before anything is written or opened.
// streams_posix.cpp and streams_win.cpp.
#pragma once

namespace marvok::read::streams {

// A closed output pipe (`marvok-read ... | head -1`) must be an error the
// tool reports, with its exit status and summary, not a silent death: the
// signal a write to it raises is ignored, so the write fails with EPIPE.
//
// A standard stream the tool was started without (`>&-`) is held by a file
// that cannot be written, so that writes to it fail as they should, and no
// file or socket the tool opens later (a connection to an instrument) takes
// its number and receives the rows meant for stdout.
void prepare();

}  // namespace marvok::read::streams
