#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "patch/apply_binary.hpp"
#include "patch/bps.hpp"
#include "patch/crc32.hpp"
#include "patch/format.hpp"
#include "platform/read_ahead.hpp"
#include "values/hex.hpp"

// A BPS patch is checked before anything is written: its own CRC-32, then every action
// against the sizes it gives (a read past the source or the target is damage), then the
// source's size and CRC-32. The target is built in the work file and its CRC-32 checked
// before it is placed. Memory stays the same whatever the sizes: the patch and the source
// are read in blocks, and a target copy reads what the work file holds already.
//
// A patch whose actions read the source only where the target keeps its bytes (source
// reads and target reads: what `patch:` writes) needs no more: the target's CRC-32 follows
// from the source's and the bytes the target reads put in, found in the same reading of
// the source; and where the file system shares blocks, the result is a clone of the
// source with only the pages that hold other bytes written.

namespace niblo {

namespace {

constexpr std::size_t source_block = std::size_t{1} << 20;
constexpr std::size_t piece = std::size_t{1} << 16;

fault damaged() { return fault::line(msg::patch_damaged); }

std::string crc_text(std::uint32_t crc) { return upper_hex(crc, 8); }

// ---- the patch's own checks ------------------------------------------------------------

// The CRC-32 of every byte but the last 4, and the last 12, as the patch goes by.
class patch_check {
 public:
  bool take(std::string_view b) {
    if (b.size() >= 4) {
      reg_ = crc32::update(reg_, held_);
      reg_ = crc32::update(reg_, b.substr(0, b.size() - 4));
      held_.assign(b.substr(b.size() - 4));
    } else {
      held_ += b;
      if (held_.size() > 4) {
        reg_ = crc32::update(reg_, std::string_view(held_).substr(0, held_.size() - 4));
        held_.erase(0, held_.size() - 4);
      }
    }
    tail_ += b.substr(b.size() - std::min(b.size(), bps_footer));
    if (tail_.size() > bps_footer) tail_.erase(0, tail_.size() - bps_footer);
    return true;
  }
  std::uint32_t crc() const { return ~reg_; }
  const std::string& footer() const { return tail_; }

 private:
  std::uint32_t reg_ = 0xFFFFFFFFU;
  std::string held_;  // the last bytes so far, at most 4: not yet known to come before the end
  std::string tail_;  // the last bytes so far, at most 12
};

patch_cursor cursor_over(patch_bytes& bytes, std::uint64_t from) {
  return patch_cursor([&bytes](unsigned char* to, std::size_t n,
                               std::uint64_t at) { return bytes.read_at(to, n, at); },
                      from, bytes.size() - bps_footer);
}

// What reading the patch found: its header, and whether its actions keep the source's
// bytes in place.
struct bps_patch {
  bps_header header;
  bool in_place = true;  // no source or target copy
};

enum class patch_end { ok, damaged, read_failed };

// Walks every action, passing over the bytes of target reads.
patch_end check_actions(patch_bytes& bytes, bps_patch& p) {
  patch_cursor c = cursor_over(bytes, p.header.actions_at);
  bps_actions actions(c, p.header, c.position() + c.left());
  for (bps_action a;;) {
    switch (actions.next(a)) {
      case bps_actions::got::end: return patch_end::ok;
      case bps_actions::got::damaged: return patch_end::damaged;
      case bps_actions::got::read_failed: return patch_end::read_failed;
      case bps_actions::got::action: break;
    }
    if (a.kind == bps_kind::target_read) c.skip(a.length);
    if (a.kind == bps_kind::source_copy || a.kind == bps_kind::target_copy) p.in_place = false;
  }
}

// The patch read through for its CRC-32, then its header and actions; the fault when it
// is damaged or cannot be read.
expected<bps_patch> read_bps(const apply_command& apply, const run_environment& env,
                             run_files& files, patch_bytes& bytes) {
  patch_check check;
  if (!bytes.read_through([&check](std::string_view b) { return check.take(b); },
                          patch_copy_dir(apply, env), files.names)) {
    return patch_file_fault(apply.patch_path, bytes.why());
  }
  patch_cursor c = cursor_over(bytes, 0);
  std::optional<bps_header> header;
  if (bytes.size() >= bps_footer) header = read_bps_header(c, bytes.size(), check.footer());
  if (c.failed()) return patch_file_fault(apply.patch_path, bytes.why());
  if (!header || header->patch_crc != check.crc()) return damaged();
  bps_patch p{*header};
  const patch_end actions = check_actions(bytes, p);
  if (actions == patch_end::damaged) return damaged();
  if (actions == patch_end::read_failed) return patch_file_fault(apply.patch_path, bytes.why());
  return p;
}

// ---- the target's CRC-32 from the source's ---------------------------------------------

// The CRC-32 of the target of a patch that keeps the source's bytes in place, taken along
// the reading of the source. Where the target reads bytes below the end of both files, it
// differs from the source by those bytes XOR the source's: the register of the difference
// (the bytes between counted as zeros) is what the target's register differs by from the
// source's. Past the source's end the target's bytes are all read from the patch.
class in_place_crc {
 public:
  in_place_crc(patch_bytes& bytes, const bps_header& h)
      : cursor_(cursor_over(bytes, h.actions_at)),
        actions_(cursor_, h, cursor_.position() + cursor_.left()),
        common_(std::min(h.source_size, h.target_size)) {}

  // The source's bytes [at, at + n), read in order.
  bool take_source(const unsigned char* data, std::uint64_t at, std::size_t n) {
    const std::uint64_t end = std::min<std::uint64_t>(at + n, common_);
    for (std::uint64_t pos = at; pos < end && current();) {
      const std::uint64_t to = std::min(end, action_.to + action_.length);
      if (action_.kind == bps_kind::target_read && !add_difference(data + (pos - at), pos, to)) {
        return false;
      }
      done_ += to - pos;
      pos = to;
    }
    return !cursor_.failed();
  }

  // The target's register from the source's at the end of both files' common part, and
  // the target's bytes past it.
  std::optional<std::uint32_t> finish(std::uint32_t source_reg) {
    std::uint32_t reg = source_reg ^ crc32::shift(difference_, common_ - difference_end_);
    while (current()) {
      if (action_.kind != bps_kind::target_read) return std::nullopt;
      const std::string_view b = cursor_.take(
          static_cast<std::size_t>(std::min<std::uint64_t>(action_.length - done_, piece)));
      if (b.empty()) return std::nullopt;
      reg = crc32::update(reg, b);
      done_ += b.size();
    }
    if (cursor_.failed()) return std::nullopt;
    return reg;
  }

 private:
  // The action whose bytes are next; false after the last.
  bool current() {
    while (!have_ || done_ == action_.length) {
      if (actions_.next(action_) != bps_actions::got::action) return false;
      have_ = true;
      done_ = 0;
    }
    return true;
  }

  bool add_difference(const unsigned char* source, std::uint64_t from, std::uint64_t to) {
    difference_ = crc32::shift(difference_, from - difference_end_);
    while (from < to) {
      const std::string_view b =
          cursor_.take(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, piece)));
      if (b.empty()) return false;
      for (std::size_t i = 0; i < b.size(); ++i) {
        xored_[i] = static_cast<unsigned char>(static_cast<unsigned char>(b[i]) ^ source[i]);
      }
      difference_ = crc32::update(difference_, xored_.data(), b.size());
      source += b.size();
      from += b.size();
    }
    difference_end_ = to;
    return true;
  }

  patch_cursor cursor_;
  bps_actions actions_;
  std::uint64_t common_;
  bps_action action_;
  bool have_ = false;
  std::uint64_t done_ = 0;  // of the current action
  std::uint32_t difference_ = 0;
  std::uint64_t difference_end_ = 0;
  std::vector<unsigned char> xored_ = std::vector<unsigned char>(piece);
};

// ---- reading the source ------------------------------------------------------------------

// The CRC-32 of a block, from the register 0, found by the thread that read it.
struct block_crc {
  std::uint32_t reg;
};
using crc_look = platform::read_ahead::look<block_crc>;

struct source_crcs {
  build_end end = build_end::ok;
  std::uint32_t source = 0;
  std::optional<std::uint32_t> target;  // found for a patch that keeps bytes in place
};

// Reads the source once, to the size it had when it was opened: its CRC-32 and, for a
// patch that keeps the source's bytes in place and was made for a file of its size, the
// target's.
source_crcs read_source(opened_sources& sources, patch_bytes& bytes, const bps_patch& p) {
  source_crcs r;
  platform::file& f = sources.file[0];
  const auto size = static_cast<std::uint64_t>(sources.status[0].size);
  std::optional<in_place_crc> target;
  if (p.in_place && size == p.header.source_size) target.emplace(bytes, p.header);
  const std::uint64_t common = std::min(p.header.source_size, p.header.target_size);
  if (!f.seek(0)) return source_crcs{build_end::read_failed, 0, std::nullopt};
  platform::read_ahead::options o;
  o.block_size = source_block;
  o.inspect =
      crc_look::with([](const unsigned char* const data[], const std::size_t sizes[], std::size_t) {
        return block_crc{crc32::update(0, data[0], sizes[0])};
      });
  platform::read_ahead reader(f, sources.status[0].size, std::move(o));
  std::uint32_t reg = 0xFFFFFFFFU;
  std::uint32_t reg_at_common = reg;
  std::uint64_t at = 0;
  while (at < size) {
    const platform::read_ahead::block b = reader.next();
    if (b.failed) return source_crcs{build_end::read_failed, 0, std::nullopt};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size, size - at));
    if (n == 0) return source_crcs{build_end::source_cut, 0, std::nullopt};
    if (at == common) reg_at_common = reg;
    if (common > at && common < at + n)
      reg_at_common = crc32::update(reg, b.data, static_cast<std::size_t>(common - at));
    const std::optional<block_crc> look = crc_look::of(b);
    const std::uint32_t block = look && n == b.size ? look->reg : crc32::update(0, b.data, n);
    if (target && !target->take_source(b.data, at, n))
      return source_crcs{build_end::patch_failed, 0, std::nullopt};
    reg = crc32::join(reg, block, n);
    at += n;
    // A read that ends the file before the size it had: the source was cut meanwhile.
    if (b.last && at < size) return source_crcs{build_end::source_cut, 0, std::nullopt};
  }
  if (at == common) reg_at_common = reg;
  r.source = ~reg;
  if (target) {
    const std::optional<std::uint32_t> t = target->finish(reg_at_common);
    if (!t) return source_crcs{build_end::patch_failed, 0, std::nullopt};
    r.target = ~*t;
  }
  return r;
}

// ---- building the target ----------------------------------------------------------------

// The target as it is written into the work file, in order, with its CRC-32; what it
// holds already is read back where a target copy needs it.
class target_writer {
 public:
  explicit target_writer(platform::file& work) : work_(work), buf_(source_block) {}

  bool put(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == buf_.size() && !flush()) return false;
    }
    return true;
  }

  bool flush() {
    reg_ = crc32::update(reg_, buf_.data(), used_);
    const bool ok = used_ == 0 || work_.pwrite(buf_.data(), used_, static_cast<std::int64_t>(at_));
    at_ += used_;
    used_ = 0;
    return ok;
  }

  // The target's bytes [from, from + n), all written already.
  bool read(std::uint64_t from, unsigned char* to, std::size_t n) {
    if (from < at_) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, at_ - from));
      if (work_.pread(to, k, static_cast<std::int64_t>(from)) != static_cast<std::int64_t>(k)) {
        return false;
      }
      from += k;
      to += k;
      n -= k;
    }
    if (n > 0) std::memcpy(to, buf_.data() + (from - at_), n);
    return true;
  }

  std::uint64_t written() const { return at_ + used_; }
  std::uint32_t crc() const { return ~reg_; }

 private:
  platform::file& work_;
  std::vector<unsigned char> buf_;
  std::uint64_t at_ = 0;  // where buf_ goes in the target
  std::size_t used_ = 0;
  std::uint32_t reg_ = 0xFFFFFFFFU;
};

// A target copy: each byte read before the next is written, so that a copy from close
// behind repeats what it has just written (d bytes behind: a pattern of d bytes).
build_end copy_target(target_writer& out, std::uint64_t from, std::uint64_t length,
                      std::vector<unsigned char>& tmp) {
  const std::uint64_t distance = out.written() - from;
  if (distance < length && distance <= tmp.size()) {
    const auto d = static_cast<std::size_t>(distance);
    if (!out.read(from, tmp.data(), d)) return build_end::write_failed;
    const std::size_t tile = tmp.size() - tmp.size() % d;
    for (std::size_t i = d; i < tile; ++i) tmp[i] = tmp[i - d];
    for (std::uint64_t done = 0; done < length;) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(tile, length - done));
      if (!out.put(tmp.data(), k)) return build_end::write_failed;
      done += k;
    }
    return build_end::ok;
  }
  for (std::uint64_t done = 0; done < length;) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(tmp.size(), length - done));
    if (!out.read(from + done, tmp.data(), k) || !out.put(tmp.data(), k)) {
      return build_end::write_failed;
    }
    done += k;
  }
  return build_end::ok;
}

build_end copy_source(platform::file& source, target_writer& out, std::uint64_t from,
                      std::uint64_t length, std::vector<unsigned char>& tmp) {
  for (std::uint64_t done = 0; done < length;) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(tmp.size(), length - done));
    const std::int64_t got = source.pread(tmp.data(), k, static_cast<std::int64_t>(from + done));
    if (got < 0) return build_end::read_failed;
    if (static_cast<std::size_t>(got) != k) return build_end::source_cut;
    if (!out.put(tmp.data(), k)) return build_end::write_failed;
    done += k;
  }
  return build_end::ok;
}

build_end copy_patch(patch_cursor& c, target_writer& out, std::uint64_t length) {
  for (std::uint64_t done = 0; done < length;) {
    const std::string_view b =
        c.take(static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece)));
    if (b.empty()) return build_end::patch_failed;
    if (!out.put(reinterpret_cast<const unsigned char*>(b.data()), b.size())) {
      return build_end::write_failed;
    }
    done += b.size();
  }
  return build_end::ok;
}

// Every action in turn into `work`, from its start; the target's CRC-32 checked.
build_end build_in_order(platform::file& source, patch_bytes& bytes, const bps_header& h,
                         platform::file& work) {
  patch_cursor c = cursor_over(bytes, h.actions_at);
  bps_actions actions(c, h, c.position() + c.left());
  target_writer out(work);
  std::vector<unsigned char> tmp(piece);
  for (bps_action a;;) {
    const bps_actions::got g = actions.next(a);
    if (g == bps_actions::got::end) break;
    if (g != bps_actions::got::action) {
      return g == bps_actions::got::damaged ? build_end::damaged : build_end::patch_failed;
    }
    build_end e = build_end::ok;
    switch (a.kind) {
      case bps_kind::source_read:
      case bps_kind::source_copy: e = copy_source(source, out, a.from, a.length, tmp); break;
      case bps_kind::target_read: e = copy_patch(c, out, a.length); break;
      case bps_kind::target_copy: e = copy_target(out, a.from, a.length, tmp); break;
    }
    if (e != build_end::ok) return e;
  }
  if (!out.flush()) return build_end::write_failed;
  return out.crc() == h.target_crc ? build_end::ok : build_end::damaged;
}

// The bytes a patch that keeps the source's in place puts in: its target reads.
class target_reads final : public overlay_source {
 public:
  target_reads(patch_bytes& bytes, const bps_header& h)
      : cursor_(cursor_over(bytes, h.actions_at)),
        actions_(cursor_, h, cursor_.position() + cursor_.left()) {}

  bool next(std::uint64_t& offset, std::uint64_t& length) override {
    if (in_read_) cursor_.skip(action_.length - taken_);
    in_read_ = false;
    for (;;) {
      const bps_actions::got g = actions_.next(action_);
      if (g != bps_actions::got::action) {
        failed_ = g != bps_actions::got::end;
        return false;
      }
      if (action_.kind != bps_kind::target_read) continue;
      in_read_ = true;
      taken_ = 0;
      offset = action_.to;
      length = action_.length;
      return true;
    }
  }

  bool bytes(unsigned char* to, std::size_t n) override {
    while (n > 0) {
      const std::string_view b = cursor_.take(n);
      if (b.empty()) return false;
      std::memcpy(to, b.data(), b.size());
      to += b.size();
      n -= b.size();
      taken_ += b.size();
    }
    return true;
  }

  bool failed() const { return failed_ || cursor_.failed(); }

 private:
  patch_cursor cursor_;
  bps_actions actions_;
  bps_action action_;
  bool in_read_ = false;
  std::uint64_t taken_ = 0;
  bool failed_ = false;
};

// The stretches of the target that an action other than a source read makes: the only
// ones where it may hold other bytes than the source at the same place. Their bytes are
// not asked for.
class made_elsewhere final : public overlay_source {
 public:
  made_elsewhere(patch_bytes& bytes, const bps_header& h)
      : cursor_(cursor_over(bytes, h.actions_at)),
        actions_(cursor_, h, cursor_.position() + cursor_.left()) {}

  bool next(std::uint64_t& offset, std::uint64_t& length) override {
    for (bps_action a; actions_.next(a) == bps_actions::got::action;) {
      if (a.kind == bps_kind::target_read) cursor_.skip(a.length);
      // A copy from the source's same place keeps its bytes as a source read does.
      if (a.kind == bps_kind::source_read || (a.kind == bps_kind::source_copy && a.from == a.to)) {
        continue;
      }
      offset = a.to;
      length = a.length;
      return true;
    }
    return false;
  }

  bool bytes(unsigned char*, std::size_t) override { return false; }

 private:
  patch_cursor cursor_;
  bps_actions actions_;
};

build_end build_in_place(const run_environment& env, const placement_plan& placing,
                         run_files& files, patch_bytes& bytes, const bps_header& h) {
  target_reads reads(bytes, h);
  overlay_request r;
  r.source = &files.sources.file[0];
  r.source_size = files.sources.status[0].size;
  r.work = &files.work.file();
  r.size = h.target_size;
  r.share_blocks = env.share_blocks;
  r.replaces_source = placing.placement == placement_kind::in_place;
  const build_end made = build_overlay(r, reads);
  return made == build_end::ok && reads.failed() ? build_end::patch_failed : made;
}

// A dry run of a patch that copies: the target is built in a file of the program's own,
// removed again, only to check its CRC-32.
std::optional<fault> dry_build(const apply_command& apply, const run_environment& env,
                               run_files& files, patch_bytes& bytes, const bps_header& h) {
  owned_file scratch;
  build_end made = build_end::write_failed;
  std::string why;
  if (scratch.create(patch_copy_dir(apply, env), [&files] { return files.names.next(); })) {
    made = build_in_order(files.sources.file[0], bytes, h, scratch.file());
  }
  if (made != build_end::ok) why = reason_now();
  files.close_files();
  if (made != build_end::ok) return build_fault(apply, made, scratch.path(), why);
  return std::nullopt;
}

// Why the source could not be read; the run stops.
fault source_unread(const apply_command& apply, run_files& files, build_end why,
                    const patch_bytes& bytes, const std::string& reason) {
  files.close_files();
  if (why == build_end::read_failed)
    return fault::lead(said(msg::error_lead), apply.sources[0], reason);
  if (why == build_end::patch_failed) return patch_file_fault(apply.patch_path, bytes.why());
  return fault::line(msg::source_changed);
}

}  // namespace

expected<run_end> apply_bps(const apply_command& apply, const run_environment& env,
                            run_files& files, attribute_resets& resets, opened_patch& opened,
                            printer& out) {
  patch_bytes bytes(opened);
  const expected<bps_patch> p = read_bps(apply, env, files, bytes);
  if (!p) return p.error();
  const bps_header& h = p->header;
  if (std::optional<fault> f = open_sources(apply.sources, files.sources)) return *f;
  const source_crcs crcs = read_source(files.sources, bytes, *p);
  if (crcs.end != build_end::ok) {
    return source_unread(apply, files, crcs.end, bytes, reason_now());
  }
  const auto size = static_cast<std::uint64_t>(files.sources.status[0].size);
  run_end end{run_status::ok, run_outcome::done};
  end.size = h.target_size;
  end.crc32 = h.target_crc;
  if (size != h.source_size || crcs.source != h.source_crc) {
    files.close_files();
    if (size == h.target_size && crcs.source == h.target_crc) {
      out.mark(run_mark::applied_already);
      if (apply.dry_run) out.mark(run_mark::dry_run_done);
      end.outcome = run_outcome::applied_already;
      return end;
    }
    return fault::line(msg::patch_for_another_file,
                       {crc_text(h.source_crc), crc_text(crcs.source)});
  }
  if (p->in_place && crcs.target != h.target_crc) {
    files.close_files();
    return damaged();
  }
  const auto show = [&h, &out] { out.made({h.target_size, std::nullopt, h.target_crc}); };
  if (apply.dry_run) {
    if (!p->in_place) {
      if (std::optional<fault> f = dry_build(apply, env, files, bytes, h)) return *f;
    }
    files.close_files();
    show();
    out.mark(run_mark::dry_run_done);
    return end;
  }
  patch_result made;
  made.size = h.target_size;
  made.build = [&](const placement_plan& placing) {
    if (p->in_place) return built(build_in_place(env, placing, files, bytes, h));
    return built(build_in_order(files.sources.file[0], bytes, h, files.work.file()));
  };
  made.changed = [&]() -> std::unique_ptr<overlay_source> {
    if (p->in_place) return std::make_unique<target_reads>(bytes, h);
    return std::make_unique<made_elsewhere>(bytes, h);
  };
  made.show = [&show] {
    show();
    return build_result{};
  };
  expected<run_end> placed = make_and_place(apply, env, files, resets, made, out);
  if (placed) {
    placed->size = h.target_size;
    placed->crc32 = h.target_crc;
  }
  return placed;
}

}  // namespace niblo
