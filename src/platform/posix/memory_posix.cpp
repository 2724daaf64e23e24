// Large buffers on POSIX: an anonymous mapping, on Linux in transparent huge pages.
#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "platform/memory.hpp"

namespace niblo::platform {

namespace {

// The size of the huge pages of x86-64 and most arm64 kernels. Elsewhere the alignment
// only costs a little address space.
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

block_memory::block_memory(std::size_t size) {
  // Room to place the start on a huge page's boundary.
  mapped_ = size + huge_page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapping_ = p;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  data_ = static_cast<unsigned char*>(p) + ((huge_page - at % huge_page) % huge_page);
#ifdef MADV_HUGEPAGE
  // Only a hint: where the system has no huge pages to give, 4 KiB pages do. A tail shorter
  // than a huge page stays in small pages, which it fills.
  const std::size_t whole = size / huge_page * huge_page;
  if (whole != 0) (void)::madvise(data_, whole, MADV_HUGEPAGE);
#endif
}

block_memory::~block_memory() { release(); }

void block_memory::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  data_ = nullptr;
}

}  // namespace niblo::platform
