// Stand-ins for what the run loop calls of the listings, the pass and the actions,
// until those land.
#include "engine/engine.hpp"

namespace vesk {

Result<void> Engine::pass(std::size_t index) {
  pairs[index].scopes.clear();
  return {};
}
void Engine::apply_resolution(std::string_view, std::string_view) {}

}  // namespace vesk
