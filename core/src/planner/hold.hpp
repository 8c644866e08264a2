// The deletion hold, shared by plan_content and the public hold_deletes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "planner.hpp"

namespace vesk::planner::detail {

// The synced row at a rel, or null.
using RowAt = std::function<const BaseItem*(std::string_view)>;

// The synced file rows' rels in byte order, asked for on the first folder deletion only; when
// not given they are taken from `base`.
using FileRels = std::function<std::vector<std::string_view>()>;

void hold_deletes(std::vector<Action>& actions, std::span<const BaseItem> base, std::uint64_t delete_limit,
                  const RowAt& row_at, const FileRels& file_rels = {});

}  // namespace vesk::planner::detail
