// Scope lists of a pass: containment, normalisation (sorted, duplicates and covered scopes
// dropped), the widening of scopes inside folders that were never synced, and the problems that
// lie inside a scope. Run on the run loop; none of them fails.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace vesk::engine {

// File R holds R; Tree "" holds everything; Tree R holds R and what lies below it ("a/b" lies in
// the tree "a", "ab" doesn't).
bool scope_contains(const Scope& scope, std::string_view rel);

// Trees before files, each kind by rel in byte order.
bool scope_order(const Scope& a, const Scope& b);

// The rels of the tree scopes of a sorted, duplicate-free list, in order.
std::vector<std::string> scope_prefixes(std::span<const Scope> scopes);
// False when a prefix covers the scope: a file at or below it, or a tree below it (a tree is
// never covered by its own rel).
bool in_scopes(std::span<const std::string> prefixes, const Scope& scope);

// Sorts, drops duplicates and every scope another tree covers.
std::vector<Scope> filter_by_scopes(std::vector<Scope> scopes);
// The same after widening each scope with parent_base_rows: the form a pass starts with.
std::vector<Scope> filter_by_scopes(std::vector<Scope> scopes, const State& state, std::string_view pair);

// An item inside folders that were never synced becomes the tree of the outermost such folder;
// a failed lookup counts as no row.
Scope parent_base_rows(const State& state, std::string_view pair, Scope scope);

// The (rel, text) pairs whose rel the scope holds, in list order.
std::vector<std::pair<std::string, std::string>> rows_in_scope(
    std::span<const std::pair<std::string, std::string>> rows, const Scope& scope);

}  // namespace vesk::engine
