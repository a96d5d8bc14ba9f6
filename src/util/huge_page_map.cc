#include "util/huge_page_map.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zududor::util {

char* map_huge_pages(std::size_t bytes) {
  // Map one huge page more than asked, then unmap what lies before and after the aligned part.
  void* mapped = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  if (const std::size_t tail = static_cast<std::size_t>(start + bytes + kHugePageBytes - (aligned + bytes)); tail != 0) {
    ::munmap(aligned + bytes, tail);
  }
  ::madvise(aligned, bytes, MADV_HUGEPAGE);  // advice only: refused, the mapping keeps small pages
  return aligned;
}

}  // namespace zududor::util
