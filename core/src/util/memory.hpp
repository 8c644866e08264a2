// Large buffers that a pass fills once and drops: backed by huge pages where the kernel has them.
//
// A pass over a million items builds lists and tables of tens of MiB each; the allocator maps
// every one of them afresh, and each 4 KiB page faulted in on first touch cost more than the
// work done on it (on a virtual machine about 60 µs a page). One fault per 2 MiB removes that,
// and the tables' random lookups miss the TLB less.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace vesk::memory {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The size from which the allocator always maps a block of its own for a request (its largest
// threshold), so advice on such a block goes with it when it is freed and never reaches the heap.
inline constexpr std::size_t kOwnMappingFrom = std::size_t{32} << 20;
// Below this a mapping of our own isn't worth its system calls.
inline constexpr std::size_t kMapFrom = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages inside a block of at least kOwnMappingFrom
// bytes. Only advice: a kernel without huge pages ignores it.
inline void advise_huge(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kOwnMappingFrom) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The same for a list's room, once reserved and before it is filled.
template <class T>
void advise_huge(const std::vector<T>& list) {
  advise_huge(list.data(), list.capacity() * sizeof(T));
}

// An allocator for a pass's own large tables: blocks of kMapFrom and more are mappings of their
// own, aligned to and advised for huge pages, unmapped when freed; smaller ones come from the
// heap as usual.
template <class T>
struct HugeAlloc {
  using value_type = T;

  HugeAlloc() = default;
  template <class U>
  HugeAlloc(const HugeAlloc<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return std::allocator<T>{}.allocate(n);
    const std::size_t size = mapped_size(bytes);
    // A huge page more than needed, so that the block can start on a huge page boundary.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto at = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (at > start) ::munmap(raw, at - start);
    if (const auto tail = start + size + kHugePage - (at + size); tail > 0)
      ::munmap(reinterpret_cast<void*>(at + size), tail);
    (void)::madvise(reinterpret_cast<void*>(at), size, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(at);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    ::munmap(p, mapped_size(bytes));
  }

  template <class U>
  bool operator==(const HugeAlloc<U>&) const noexcept {
    return true;
  }

 private:
  static std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

// A list of a pass's own that may grow large.
template <class T>
using BigVector = std::vector<T, HugeAlloc<T>>;

}  // namespace vesk::memory
