// Memory that starts at a multiple of a given alignment (a sector, a large page), for unbuffered
// I/O. Aligned operator new rather than aligned_alloc, which not every C runtime has.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace zyr {

// The aligned delete needs the alignment of the allocation back, so the deleter carries it.
struct SAlignedDelete {
  size_t nAlignment = 1;
  void operator()(void* p) const { ::operator delete(p, std::align_val_t(nAlignment)); }
};

template <typename T>
using AlignedPtr = std::unique_ptr<T, SAlignedDelete>;

// nBytes at a multiple of nAlignment (a power of two). Throws std::bad_alloc.
template <typename T>
AlignedPtr<T> NewAligned(size_t nAlignment, size_t nBytes) {
  return AlignedPtr<T>(static_cast<T*>(::operator new(nBytes, std::align_val_t(nAlignment))),
                       SAlignedDelete{nAlignment});
}

}  // namespace zyr
