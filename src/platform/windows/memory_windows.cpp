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
#include <utility>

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

block_memory::block_memory(block_memory&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

block_memory& block_memory::operator=(block_memory&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

void block_memory::release() {
  if (mapping_ != nullptr) ::VirtualFree(mapping_, 0, MEM_RELEASE);
  mapping_ = nullptr;
  data_ = nullptr;
}

}  // namespace niblo::platform
