/*
 * Hands the arguments to run, whose result becomes the exit status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return vesk::main::run(argc, argv); }
