// Large buffers on Windows: committed pages of their own. Large pages need a privilege
// that users do not hold, so the usual pages do. Win32 calls only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>

#include "platform/memory.hpp"

namespace niblo::platform {

block_memory::block_memory(std::size_t size) {
  mapped_ = size;
  mapping_ =
      ::VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (mapping_ == nullptr) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(mapping_);
}

block_memory::~block_memory() { release(); }

void block_memory::release() {
  if (mapping_ != nullptr) ::VirtualFree(mapping_, 0, MEM_RELEASE);
  mapping_ = nullptr;
  data_ = nullptr;
}

}  // namespace niblo::platform
