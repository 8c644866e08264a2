// The crash log: a record in "crash.log" for every unrecoverable error of the process, appended;
// at start-up a file past the log's threshold becomes "crash.log.1". Three roads lead there: our
// own fatal checks (`panic`), an exception that leaves a thread (the terminate handler) and a
// fatal signal (only async-signal-safe calls on that road; one record per process, then the
// process ends by that signal, whatever other handlers chain to ours).
//
// Record: "Vesk Sync 0.11.4 panicked (unix time {}) on thread '{}': {}", a line break, the stack
// trace of the failing thread, a line break and one empty line.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace vesk::main {

// Remembers "crash.log" in the state directory and installs the hook in front of the previous
// terminate handler and the signals' default actions. Warms up the stack tracer, so that the
// signal road never loads anything.
void install_panic_hook(const std::filesystem::path& state_dir);

// Marks the process not dumpable: no core file, and no other process of the user reads its
// memory, which holds the device token (and a password while a sign-in runs).
void keep_out_of_core_dumps();

// "panicked at file:line:col", then ":\n" and the message when there is one.
std::string panic_description(const std::source_location& where, std::string_view message);

// The calling thread's name for the record: its own name when it was given one, "main" for the
// process's main thread, "unnamed" otherwise.
std::string crash_thread_name();

// Logs "panic on thread '{}': {}", appends the record, reports the failure on standard error and
// ends the process with status 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace vesk::main
