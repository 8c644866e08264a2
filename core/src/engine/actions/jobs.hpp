// The pool's jobs: what a pool thread runs for each kind of `Job`, and the error of a job that
// ended abnormally. The join (Engine::join_next_job) lives with the Engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "api/client.hpp"
#include "engine/job.hpp"
#include "util/error.hpp"

namespace vesk::engine {

// Runs one job to its result (`Job::run`); `bytes` gathers what a multipart job credited to the
// shown progress's bytesMoving, which the join takes back out. Never touches engine state.
Result<Fetched> run_job(const Job& job, const Client& client, std::atomic<std::uint64_t>& bytes);

// What the folder and comparison jobs run, from the actions (execute.cpp, conflicts.cpp): the
// new server folder or a reason to wait; the server's entry and hash, or a reason to wait.
Result<Fetched> create_remote_dir(const Client& client, std::string_view parent_path, std::string_view name,
                                  std::string_view path);
Result<Fetched> fetch_compare(const Client& client, std::string_view item_id, const std::filesystem::path& part,
                              bool quick_transfers, const std::atomic<bool>* stop);

// "a transfer stopped unexpectedly: {}" with what ended the job.
Error join_failed(std::string_view what);

}  // namespace vesk::engine
