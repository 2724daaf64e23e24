#include "report/text_printer.hpp"

#include <cstring>

#include "values/hex.hpp"

namespace niblo {

namespace {

// Standard output is handed on in blocks of this size.
constexpr std::size_t out_block = std::size_t{1} << 16;
// Room beyond a block for the piece that fills it: more than any row, progress line or
// listing line takes (a position of 16 digits, a wide value's bytes of at most 4 * 79
// shown twice, the comparison's glyphs of three bytes each).
constexpr std::size_t longest_piece = 2048;

// The box-drawing characters of the comparison's header and of styles 2 and 4: code page
// 437's single bytes, which a UTF-8 terminal would show as garbage, so there they are
// written in UTF-8.
struct glyphs {
  std::string_view vertical;
  std::string_view horizontal;
  std::string_view cross;
};
constexpr glyphs oem_glyphs{"\xB3", "\xC4", "\xC5"};
constexpr glyphs utf8_glyphs{"\xE2\x94\x82", "\xE2\x94\x80", "\xE2\x94\xBC"};

char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The two renderings, each right-aligned in three columns behind a blank (" %3s %3s");
// styles 2 and 4 put the vertical line, right-aligned in three columns, before each
// (" %3c %3s %3c %3s").
char* put_pair(char* p, unsigned char a, unsigned char b, bool boxed, const glyphs& g) {
  if (boxed) p = put_text(put_text(p, "   "), g.vertical);
  p = put_byte_hex(put_text(p, "  "), a);
  if (boxed) p = put_text(put_text(p, "   "), g.vertical);
  return put_byte_hex(put_text(p, "  "), b);
}

// The text of a catalogue message before and after its one `%s`, for lines written by
// the million without a message filled each time.
struct split_message {
  std::string_view head;
  std::string_view tail;
  explicit split_message(const message& m) {
    const std::string_view text = m.text;
    const std::size_t at = text.find("%s");
    head = text.substr(0, at);
    tail = text.substr(at + 2);
  }
};

}  // namespace

text_printer::text_printer(output_writer& w, bool utf8)
    : w_(w),
      buf_(new char[out_block + longest_piece]),
      terminal_(w.terminal()),
      utf8_(utf8) {}

text_printer::~text_printer() { hand_on(); }

char* text_printer::room(std::size_t n) {
  if (used_ + n > out_block + longest_piece) hand_on();
  return buf_.get() + used_;
}

void text_printer::put(std::string_view text) {
  while (!text.empty()) {
    if (used_ == out_block + longest_piece) hand_on();
    const std::size_t n = std::min(text.size(), out_block + longest_piece - used_);
    std::memcpy(buf_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void text_printer::put(const message& m, std::initializer_list<std::string_view> args) {
  put(fill(m, args));
}

// On a terminal each event shows at once; elsewhere a full block is handed on.
void text_printer::event_done() {
  if (terminal_ || used_ >= out_block) hand_on();
}

void text_printer::hand_on() {
  if (used_ == 0) return;
  // A progress meter's line is erased before anything else reaches the console.
  erase_meter();
  w_.out(buf_.get(), used_);
  used_ = 0;
}

void text_printer::to_stderr(std::string_view text) {
  hand_on();
  erase_meter();
  w_.err(text);
}

void text_printer::begin(const run_begin& b) {
  kind_ = b.kind;
  dry_run_ = b.dry_run;
}

void text_printer::note(const said& n) { to_stderr(n.text()); }

void text_printer::match(const match_found& m) {
  char* p = put_upper_hex(room(max_hex_digits + 3 + 3 * m.bytes.size()),
                          static_cast<std::uint64_t>(m.offset), 6);
  if (m.raw) {
    *p++ = ' ';
    std::memcpy(p, m.bytes.data(), m.bytes.size());
    p += m.bytes.size();
    *p++ = ' ';
    p = put_bytes_hex(p, m.bytes.data(), m.bytes.size());
  }
  *p++ = '\n';
  done(p);
  event_done();
}

void text_printer::edit(const edit_made& e) {
  // A change shows where it is, a line that the next one writes over; a dry run and an
  // apply show each edit on a line of its own.
  if (kind_ == run_kind::change && !dry_run_) {
    static const split_message progress(msg::progress_line);
    char* p = put_text(room(64), progress.head);
    p = put_upper_hex(p, static_cast<std::uint64_t>(e.offset), 4);
    done(put_text(p, progress.tail));
  } else {
    put(msg::patch_edit_done, {upper_hex(static_cast<std::uint64_t>(e.offset), 4),
                               bytes_to_hex(e.old_bytes.data(), e.old_bytes.size()),
                               bytes_to_hex(e.new_bytes.data(), e.new_bytes.size())});
  }
  event_done();
}

void text_printer::mismatch(const mismatch_found& m) {
  put(msg::patch_mismatch, {upper_hex(m.offset), byte_hex(m.found), byte_hex(m.expected)});
  event_done();
}

void text_printer::comparing(int style) {
  style_ = style;
  if (style != 2 && style != 4) return;
  const glyphs& g = utf8_ ? utf8_glyphs : oem_glyphs;
  std::string line = " offset   ";
  line.append(g.vertical).append("  f-1  ").append(g.vertical).append("  f-2 \n");
  for (int i = 0; i < 10; ++i) line.append(g.horizontal);
  line.append(g.cross);
  for (int i = 0; i < 7; ++i) line.append(g.horizontal);
  line.append(g.cross);
  for (int i = 0; i < 6; ++i) line.append(g.horizontal);
  line += '\n';
  put(line);
  event_done();
}

// One row of a table: the position as "%4.6X" prints it, the two bytes but in style 5,
// and in styles 1 and 2 a mark on a row whose bytes differ.
void text_printer::row(std::uint64_t pos, unsigned char a, unsigned char b, bool differ) {
  char* p = put_upper_hex(room(64), pos, 6);
  if (style_ != 5)
    p = put_pair(p, a, b, style_ == 2 || style_ == 4, utf8_ ? utf8_glyphs : oem_glyphs);
  if ((style_ == 1 || style_ == 2) && differ) p = put_text(p, "   *");
  *p++ = '\n';
  done(p);
}

void text_printer::alike(const alike_found& a) {
  if (style_ != 1 && style_ != 2) return;
  for (std::size_t i = 0; i < a.size; ++i) row(a.offset + i, a.a[i], a.b[i], false);
  event_done();
}

void text_printer::difference(const difference_found& d) {
  // A patch's differences are its lines, written to their own place.
  if (style_ == 0) return;
  row(d.offset, d.a, d.b, true);
  event_done();
}

void text_printer::repairing(const std::string& path) {
  put(msg::fix_chsum);
  put(path);
  checksum_open_ = true;
  event_done();
}

void text_printer::checksum(const checksum_made& c) {
  // A dry run's check ends the line that a repair would end with its success.
  put(c.written ? std::string_view(msg::chsum_fixed.text) : "\n");
  checksum_open_ = false;
  event_done();
}

void text_printer::backup(const std::string& path) {
  put(msg::backup_saved, {path});
  event_done();
}

void text_printer::result(const std::string& path) {
  put(msg::result_saved, {path});
  event_done();
}

void text_printer::patch(const patch_made& p) {
  put(p.written ? msg::patch_saved : msg::patch_would_be_saved, {std::to_string(p.edits), p.path});
  event_done();
}

void text_printer::summary(const change_summary& s) {
  put(msg::change_summary, {s.from, s.to});
  put(msg::last_change, {upper_hex(static_cast<std::uint64_t>(s.last_offset), 0)});
  event_done();
}

void text_printer::patched(std::size_t count, std::size_t held) {
  if (held > 0) put(msg::patch_held_new, {std::to_string(held)});
  put(msg::bytes_patched, {std::to_string(count)});
  event_done();
}

void text_printer::made(const result_made& m) {
  if (m.records) {
    put(msg::ips_records_written, {std::to_string(*m.records), std::to_string(m.size)});
  } else {
    put(msg::bps_result_made, {std::to_string(m.size), upper_hex(m.crc32.value_or(0), 8)});
  }
  event_done();
}

void text_printer::mark(run_mark m) {
  switch (m) {
    case run_mark::nothing_acted: put(msg::nothing_acted); break;
    case run_mark::dry_run_done:
      // A repair that was only checked and failed left its line without an end.
      if (checksum_open_) put("\n");
      checksum_open_ = false;
      put(msg::dry_run_done);
      break;
    case run_mark::applied_already: put(msg::patch_applied_already); break;
    case run_mark::taken_back_already: put(msg::patch_taken_back_already); break;
    case run_mark::no_difference: put(msg::no_difference); break;
    // The line that follows every error that stops the run.
    case run_mark::stopped: put(msg::terminate); break;
  }
  event_done();
}

void text_printer::error(const fault& f) {
  const std::string reason = f.reason.value_or("");
  switch (f.form) {
    case error_form::line: put(f.words.text()); break;
    case error_form::lead:
      put(f.words.text());
      to_stderr(fill(msg::system_error, {f.path, reason}));
      break;
    case error_form::about:
      to_stderr(fill(msg::system_error_about, {f.words.what->text, f.path, reason}));
      break;
    case error_form::path_only: to_stderr(fill(msg::system_error, {f.path, reason})); break;
    case error_form::error_line: to_stderr(f.words.text()); break;
  }
  event_done();
}

void text_printer::end(const run_end&) { hand_on(); }

void text_printer::reading(std::int64_t total) { meter_.emplace(total); }

void text_printer::progress(std::int64_t done) {
  if (meter_) meter_->update(done);
}

void text_printer::reading_done() { meter_.reset(); }

bool text_printer::patch_text(std::string_view text) {
  put(text);
  std::string why;
  return delivered(why);
}

void text_printer::flush() {
  hand_on();
  w_.flush();
}

bool text_printer::delivered(std::string& why) {
  hand_on();
  return w_.finish(why);
}

}  // namespace niblo
