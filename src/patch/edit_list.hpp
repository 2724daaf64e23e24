// A list of a patch's edits that costs its records and nothing more. A vector that grows
// holds the old and the new copy of its records at once while it moves them (three times
// what it keeps, at worst); this list keeps its records in blocks of 2 MiB that never
// move, so that a patch of many edits takes their size and at most a block besides. A
// block is the system's huge page, so that filling it costs one fault, not 512.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/memory.hpp"

namespace niblo {

template <class T>
class edit_list {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr std::size_t block_bytes = std::size_t{2} << 20;
  static constexpr std::size_t per_block = block_bytes / sizeof(T);

  edit_list() = default;
  // A list moved from is empty.
  edit_list(edit_list&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        size_(std::exchange(other.size_, 0)),
        released_(std::exchange(other.released_, 0)) {
    other.blocks_.clear();
  }
  edit_list& operator=(edit_list&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      size_ = std::exchange(other.size_, 0);
      released_ = std::exchange(other.released_, 0);
    }
    return *this;
  }
  edit_list(const edit_list&) = delete;
  edit_list& operator=(const edit_list&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Throws std::bad_alloc when the system has no memory for another block.
  void push_back(const T& v) {
    if (size_ % per_block == 0) blocks_.emplace_back(block_bytes);
    ::new (slot(size_)) T(v);
    ++size_;
  }

  T& operator[](std::size_t i) { return *std::launder(reinterpret_cast<T*>(slot(i))); }
  const T& operator[](std::size_t i) const {
    return *std::launder(reinterpret_cast<const T*>(slot(i)));
  }

  // Gives back every block whose records all lie before `i`: a caller that turns this
  // list into another, record by record, holds both lists in little more than one's
  // room. Those records must not be used again; the others keep their indexes.
  void release_before(std::size_t i) {
    for (; released_ < i / per_block && released_ < blocks_.size(); ++released_) {
      blocks_[released_] = platform::block_memory();
    }
  }

  // Keeps the first n records (n at most size()) and gives back the blocks behind them.
  void truncate(std::size_t n) {
    size_ = n;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>((n + per_block - 1) / per_block),
                  blocks_.end());
    released_ = std::min(released_, blocks_.size());
  }

  // Empties the list and gives its memory back.
  void clear() {
    std::vector<platform::block_memory>().swap(blocks_);
    size_ = 0;
    released_ = 0;
  }

  template <class V>
  class basic_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    basic_iterator() = default;
    basic_iterator(std::conditional_t<std::is_const_v<V>, const edit_list, edit_list>* list,
                   std::size_t i)
        : list_(list), i_(static_cast<difference_type>(i)) {}

    reference operator*() const { return (*list_)[static_cast<std::size_t>(i_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    basic_iterator& operator++() { return *this += 1; }
    basic_iterator& operator--() { return *this -= 1; }
    basic_iterator operator++(int) { return std::exchange(*this, *this + 1); }
    basic_iterator operator--(int) { return std::exchange(*this, *this - 1); }
    basic_iterator& operator+=(difference_type n) {
      i_ += n;
      return *this;
    }
    basic_iterator& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    friend basic_iterator operator+(basic_iterator a, difference_type n) { return a += n; }
    friend basic_iterator operator+(difference_type n, basic_iterator a) { return a += n; }
    friend basic_iterator operator-(basic_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const basic_iterator& a, const basic_iterator& b) {
      return a.i_ - b.i_;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      return a.i_ == b.i_;
    }
    friend auto operator<=>(const basic_iterator& a, const basic_iterator& b) {
      return a.i_ <=> b.i_;
    }

   private:
    std::conditional_t<std::is_const_v<V>, const edit_list, edit_list>* list_ = nullptr;
    difference_type i_ = 0;
  };
  using iterator = basic_iterator<T>;
  using const_iterator = basic_iterator<const T>;

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  unsigned char* slot(std::size_t i) const {
    return blocks_[i / per_block].data() + i % per_block * sizeof(T);
  }

  std::vector<platform::block_memory> blocks_;
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // blocks given back by release_before, from the first
};

}  // namespace niblo
