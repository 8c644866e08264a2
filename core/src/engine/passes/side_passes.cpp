// FOR THE RUN-LOOP ISSUE TO REPLACE: side passes of other pairs are not built yet. Until they
// are, a pass's call gives way at once, as it does when no main pass is set.
#include "engine/engine.hpp"

namespace vesk {

Result<void> Engine::side_passes() { return {}; }

}  // namespace vesk
