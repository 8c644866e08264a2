// A library built as WebKit is: without RTTI, its inline standard-library functions exported.
// Loaded ahead of a program, it drops a shared pointer's last owner while a weak one remains
// (the control block's slow path) and ends the process with 42 before the program starts.
#include <unistd.h>

#include <memory>

namespace {

__attribute__((constructor)) void release_and_exit() {
  std::weak_ptr<int> weak;
  {
    auto owner = std::make_shared<int>(1);
    weak = owner;
  }
  ::_exit(weak.expired() ? 42 : 1);
}

}  // namespace
