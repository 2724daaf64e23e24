// What an acted-on match does in a change run that writes: the bytes that replace it, the
// work file written in large blocks, and the two ways of making the result (a copy, or a
// clone of the source patched where it changes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "checksum/signature.hpp"
#include "job/printer.hpp"
#include "platform/platform.hpp"
#include "search/walk.hpp"

namespace niblo {

inline constexpr std::size_t write_block = std::size_t{1} << 20;
inline constexpr std::size_t direct_write = std::size_t{1} << 16;

// The bytes a change writes for a match: the to value, the bits its mask leaves out taken
// from the match's byte at the same index (validation made sure the match has one).
// A to value may be longer than the match: its bytes past the match's end are whole, and
// the match's block is not read there. Those bytes lie outside the match, where the
// reader may already be filling its buffer with a later block.
class replacement {
 public:
  replacement(const std::vector<unsigned char>& to, const std::vector<unsigned char>& mask)
      : to_(to), mask_(mask), bytes_(to) {}
  const std::vector<unsigned char>& for_match(const unsigned char* block) {
    if (mask_.empty()) return to_;
    for (std::size_t i = 0; i < mask_.size(); ++i) {
      if (mask_[i] == 0xFF) continue;  // bytes_ holds the to value's byte already
      bytes_[i] = static_cast<unsigned char>((to_[i] & mask_[i]) | (block[i] & ~mask_[i]));
    }
    return bytes_;
  }

 private:
  const std::vector<unsigned char>& to_;
  const std::vector<unsigned char>& mask_;
  std::vector<unsigned char> bytes_;
};

// Where the source's holes lie (stretches that read as zeros and take no room on the
// disk), asked of its handle one stretch at a time as the walk comes to it.
class source_holes {
 public:
  explicit source_holes(platform::file& source) : source_(source) {}
  struct stretch {
    bool hole;
    std::int64_t end;  // the first position behind it
  };
  stretch at(std::int64_t pos) {
    if (pos < from_ || pos >= now_.end) look(pos);
    return now_;
  }

 private:
  void look(std::int64_t pos) {
    from_ = pos;
    const std::int64_t hole = source_.hole_from(pos);
    if (hole > pos) {
      now_ = {false, hole};
      return;
    }
    const std::int64_t data = source_.data_from(pos);
    // A source that changed meanwhile may answer neither: its bytes are data then.
    now_ = data > pos ? stretch{true, data}
                      : stretch{false, pos + static_cast<std::int64_t>(std::size_t{1} << 20)};
  }

  platform::file& source_;
  std::int64_t from_ = 0;
  stretch now_{false, 0};
};

// The work file, written in large blocks; a long unchanged stretch goes straight from the
// read block to the file. The buffer is no larger than the source needs (a longer result
// is only written in more pieces), and is made when the first bytes come. Given the
// source's holes, the zeros of a hole are passed over instead of written, and the work
// file keeps a hole there: a sparse file of gigabytes stays a few blocks on the disk.
class block_writer {
 public:
  block_writer(platform::file& f, std::int64_t source_size, source_holes* holes = nullptr)
      : file_(f),
        capacity_(static_cast<std::size_t>(std::clamp<std::int64_t>(
            source_size, std::int64_t{4096}, static_cast<std::int64_t>(write_block)))),
        holes_(holes) {}

  bool put(const unsigned char* p, std::size_t n) {
    if (n == 0) return true;  // an empty to value has no bytes, and maybe no buffer
    past_end_ = false;
    // A stretch this long is written as it is: copying it first would only cost time.
    if (n >= std::min(direct_write, capacity_)) return flush() && file_.write(p, n);
    if (used_ + n > capacity_ && !flush()) return false;
    if (!buf_) buf_.reset(new unsigned char[capacity_]);
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
    return true;
  }
  // Bytes of the source passed on unchanged, the first at source position `at`.
  bool put_unchanged(const unsigned char* p, std::size_t n, std::int64_t at) {
    if (holes_ == nullptr) return put(p, n);
    while (n > 0) {
      const source_holes::stretch s = holes_->at(at);
      const auto piece = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n), s.end - at));
      // Only zeros are passed over: a source written meanwhile is never placed, but its
      // work file still holds what was read.
      const bool pass_over = s.hole && p[0] == 0 && std::memcmp(p, p + 1, piece - 1) == 0;
      if (!(pass_over ? skip(piece) : put(p, piece))) return false;
      p += piece;
      n -= piece;
      at += static_cast<std::int64_t>(piece);
    }
    return true;
  }
  bool flush() {
    if (used_ == 0) return true;
    const bool ok = file_.write(buf_.get(), used_);
    used_ = 0;
    return ok;
  }
  // The end of the work file: what is buffered is written, and a hole at the end, which
  // no write reached, becomes the file's size.
  bool finish() {
    if (!flush()) return false;
    if (!past_end_) return true;
    const std::int64_t end = file_.tell();
    return end >= 0 && file_.set_size(end);
  }

 private:
  bool skip(std::size_t n) {
    if (!flush()) return false;
    const std::int64_t here = file_.tell();
    past_end_ = true;
    return here >= 0 && file_.seek(here + static_cast<std::int64_t>(n));
  }

  platform::file& file_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buf_;  // not cleared: only what was put in is written
  std::size_t used_ = 0;
  source_holes* holes_;    // none: every byte is written
  bool past_end_ = false;  // the last bytes were passed over, not written
};

// Change: each match told to the printer as an edit, and the to value in the work file in
// its place.
class change_handler final : public match_handler {
 public:
  change_handler(printer& out, block_writer& work, replacement& to)
      : out_(out), work_(work), to_(to) {}
  bool copy(const unsigned char* p, std::size_t n) override {
    const std::int64_t at = next_;
    next_ += static_cast<std::int64_t>(n);
    return work_.put_unchanged(p, n, at);
  }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    next_ = pos + static_cast<std::int64_t>(n);
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    out_.edit({pos, {block, n}, {bytes.data(), bytes.size()}, std::nullopt});
    return work_.put(bytes.data(), bytes.size());
  }
  bool needs_rest() const override { return true; }

 private:
  printer& out_;
  block_writer& work_;
  replacement& to_;
  std::int64_t next_ = 0;  // the source position of the next byte the walk hands on
};

// Change into a work file that began as a clone of the source and shares its blocks
// (platform::clone_file): only what changes is written, so a change costs what it
// changes. A to value of the search value's length goes over the match at its own
// position; every other byte is in the clone already, so the walk need not hand them on
// nor read past the last match it can act on. A to value of another length moves what
// follows the first match acted on: the clone is cut there (the blocks before it stay
// shared), and from there on the work file is written as change_handler writes a copy.
// The bytes written for a match are the ones change_handler writes (replacement).
class clone_handler final : public match_handler {
 public:
  clone_handler(printer& out, block_writer& work, platform::file& work_file, platform::file& source,
                replacement& to, bool same_length)
      : out_(out),
        work_(work),
        file_(work_file),
        source_(source),
        to_(to),
        same_length_(same_length) {}
  bool copy(const unsigned char* p, std::size_t n) override {
    const std::int64_t at = next_;
    next_ += static_cast<std::int64_t>(n);
    return !cut_ || work_.put_unchanged(p, n, at);
  }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    next_ = pos + static_cast<std::int64_t>(n);
    const std::vector<unsigned char>& bytes = to_.for_match(block);
    out_.edit({pos, {block, n}, {bytes.data(), bytes.size()}, std::nullopt});
    if (same_length_) {
      // Bytes that stay as they are would only cost a block of their own.
      return std::memcmp(block, bytes.data(), n) == 0 || put_in_place(pos, bytes.data(), n);
    }
    if (!cut_) {
      if (!file_.set_size(pos) || !file_.seek(pos)) return false;
      cut_ = true;
    }
    return work_.put(bytes.data(), bytes.size());
  }
  bool needs_rest() const override { return cut_; }

  // Why a match could not be put in place when the work file was not to blame: the
  // source's blocks could not be read again, or the source was shorter than the walk read
  // it (it changed under the run). The error of the failed read is recorded.
  enum class source_trouble { none, unreadable, shorter };
  source_trouble trouble() const { return trouble_; }

 private:
  // The clone shares the source's blocks but not their cached pages: a write of a few
  // bytes would first read the rest of its block from the disk. So the blocks a match
  // touches are written whole, from the source's bytes, which the walk has just read into
  // the cache. A block written so already is cached, and takes its bytes alone.
  bool put_in_place(std::int64_t pos, const unsigned char* to, std::size_t n);

  // The block size of nearly every file system, and the page size of most systems.
  static constexpr std::int64_t patch_unit = 4096;

  printer& out_;
  block_writer& work_;
  platform::file& file_;
  platform::file& source_;
  replacement& to_;
  bool same_length_;
  bool cut_ = false;             // the clone ends at the first match acted on; a copy follows
  std::int64_t next_ = 0;        // the source position of the next byte the walk hands on
  std::int64_t written_to_ = 0;  // the end of the last blocks written whole
  source_trouble trouble_ = source_trouble::none;
  std::vector<unsigned char> unit_;
};

// Watches the matches a change acts on, in front of the handler that makes them, for a
// byte the signature of the source's image covers: one written with another value, or
// moved. A to value of another length than the match moves every byte behind the first
// match acted on (up to the end of the file, which lies behind the certificate table
// or is the table's own end: the table is moved or cut), so such a change always breaks
// the signature.
class signature_watch final : public match_handler {
 public:
  signature_watch(match_handler& inner, replacement& to, const signed_image& image)
      : inner_(inner), to_(to), image_(image) {}
  bool copy(const unsigned char* p, std::size_t n) override { return inner_.copy(p, n); }
  bool act(std::int64_t pos, const unsigned char* block, std::size_t n) override {
    if (!broken_) {
      const std::vector<unsigned char>& bytes = to_.for_match(block);
      broken_ = bytes.size() != n;
      for (std::size_t i = 0; i < n && !broken_; ++i) {
        broken_ = bytes[i] != block[i] && image_.covers(static_cast<std::uint64_t>(pos) + i);
      }
    }
    return inner_.act(pos, block, n);
  }
  bool needs_rest() const override { return inner_.needs_rest(); }

  bool broken() const { return broken_; }

 private:
  match_handler& inner_;
  replacement& to_;
  signed_image image_;
  bool broken_ = false;
};

}  // namespace niblo
