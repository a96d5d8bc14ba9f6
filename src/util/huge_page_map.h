// Anonymous memory mapped in whole huge pages: for memory that is written soon after it is
// taken and walked at random, where 4 KiB pages would cost a page fault per page on the first
// write and a TLB miss per page on later reads.
#pragma once

#include <cstddef>

namespace zududor::util {

inline constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

// A private anonymous mapping of `bytes` (a multiple of kHugePageBytes) at an address aligned
// to kHugePageBytes, which the kernel is asked to back by huge pages. The advice may be
// refused; the mapping then keeps small pages and works the same. Zero-filled; release it
// with munmap. Throws std::bad_alloc when the system has no memory to map.
char* map_huge_pages(std::size_t bytes);

}  // namespace zududor::util
