// Memory for the large buffers a run fills as soon as it has them (the read-ahead's
// blocks). Each page of memory new to the process costs a fault at its first touch, and
// under some hypervisors a 4 KiB page's fault costs as much as copying the page many
// times over: 8 MiB in 4 KiB pages took longer to touch than to read 64 MiB from the page
// cache. On Linux the memory is therefore asked for in the system's huge pages where it
// gives them (transparent huge pages, madvise), a fault per 2 MiB.
#pragma once

#include <cstddef>
#include <utility>

namespace niblo::platform {

class block_memory {
 public:
  block_memory() = default;
  // `size` bytes, not cleared; throws std::bad_alloc when there is no such memory.
  explicit block_memory(std::size_t size);
  ~block_memory();
  // A move hands the memory over; only its release differs between systems.
  block_memory(block_memory&& other) noexcept
      : mapping_(std::exchange(other.mapping_, nullptr)),
        mapped_(std::exchange(other.mapped_, 0)),
        data_(std::exchange(other.data_, nullptr)) {}
  block_memory& operator=(block_memory&& other) noexcept {
    if (this != &other) {
      release();
      mapping_ = std::exchange(other.mapping_, nullptr);
      mapped_ = std::exchange(other.mapped_, 0);
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  block_memory(const block_memory&) = delete;
  block_memory& operator=(const block_memory&) = delete;

  unsigned char* data() const { return data_; }

 private:
  void release();
  void* mapping_ = nullptr;  // what the system gave, which may begin before data_
  std::size_t mapped_ = 0;
  unsigned char* data_ = nullptr;
};

}  // namespace niblo::platform
