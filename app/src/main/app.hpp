// `main`'s steps: prepare the process, then hand the main thread to the desktop shell.
#pragma once

namespace vesk::main {

// Runs the application; the process's exit status.
int run(int argc, char** argv);

}  // namespace vesk::main
