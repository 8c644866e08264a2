// Stand-in for what the transfers call of the run loop, until it lands: no side pass runs. When
// the side passes land, delete this file and the matching banner of the Engine.
#include "engine/engine.hpp"

namespace vesk {

Result<void> Engine::side_passes() {
  return {};
}

}  // namespace vesk
