/*
 * Cuts a list of scopes down to those that no other tree covers. Scopes are widened against the
 * state's base rows, then sorted and made unique, then tested against the rels of the trees that
 * are left. Widening must come first, because it can turn several files into the same tree, which
 * the later steps then merge.
 */
#include "engine/scope_filters.hpp"

#include <algorithm>

#include "model.hpp"

namespace vesk::engine {

namespace {

// P covers R from below: P is the whole pair, or R lies under P.
bool under(std::string_view prefix, std::string_view rel) {
  // The strict size test keeps the index in range and leaves an equal rel out, except that an
  // empty prefix covers the empty rel too.
  return prefix.empty() ||
         (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/');
}

}  // namespace

bool scope_contains(const Scope& scope, std::string_view rel) {
  if (scope.kind == Scope::Kind::File) return rel == scope.rel;
  return rel == scope.rel || under(scope.rel, rel);
}

bool scope_order(const Scope& a, const Scope& b) {
  if (a.kind != b.kind) return a.kind == Scope::Kind::Tree;
  return a.rel < b.rel;
}

std::vector<std::string> scope_prefixes(std::span<const Scope> scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes)
    if (s.kind == Scope::Kind::Tree) out.push_back(s.rel);
  return out;
}

bool in_scopes(std::span<const std::string> prefixes, const Scope& scope) {
  for (const auto& p : prefixes) {
    // A tree's own rel is among the prefixes, so a tree needs the test for inequality or it would
    // drop itself.
    if (scope.kind == Scope::Kind::File) {
      if (p == scope.rel || under(p, scope.rel)) return false;
    } else if (p != scope.rel && under(p, scope.rel)) {
      return false;
    }
  }
  return true;
}

std::vector<Scope> filter_by_scopes(std::vector<Scope> scopes) {
  std::sort(scopes.begin(), scopes.end(), scope_order);
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  auto prefixes = scope_prefixes(scopes);
  std::vector<Scope> out;
  for (auto& s : scopes)
    if (in_scopes(prefixes, s)) out.push_back(std::move(s));
  return out;
}

std::vector<Scope> filter_by_scopes(std::vector<Scope> scopes, const State& state, std::string_view pair) {
  for (auto& s : scopes) s = parent_base_rows(state, pair, std::move(s));
  return filter_by_scopes(std::move(scopes));
}

Scope parent_base_rows(const State& state, std::string_view pair, Scope scope) {
  if (scope.rel.find('/') == std::string::npos) return scope;
  std::string c = model::parent_rel(scope.rel);
  if (state.base_get(pair, c)) return scope;
  // With a row for "a" but none for "a/b" or "a/b/c", the item "a/b/c/f" starts at "a/b/c", climbs
  // to "a/b" and stops there.
  while (c.find('/') != std::string::npos) {
    std::string q = model::parent_rel(c);
    if (state.base_get(pair, q)) break;
    c = std::move(q);
  }
  return Scope::tree(std::move(c));
}

std::vector<std::pair<std::string, std::string>> rows_in_scope(
    std::span<const std::pair<std::string, std::string>> rows, const Scope& scope) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows)
    if (scope_contains(scope, r.first)) out.push_back(r);
  return out;
}

}  // namespace vesk::engine
