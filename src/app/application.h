#pragma once

namespace qv::app {

// The whole process: version argument, start-up, waiting for the interrupt, ordered shutdown.
// Returns the exit status.
int Main(int argc, char** argv);

}  // namespace qv::app
