/*
 * Turns each event a run reports into one JSON object a line, built in a string buffer and handed
 * on to the output_writer. open() writes the type member, first making a begin object itself if
 * none was made yet; member(), string(), number(), bytes() and path() append members after it;
 * close() ends the line and hands the buffer on at once on a terminal, or once it holds a block.
 * end() hands on whatever is left, and flush() and delivered() hand on before asking the writer.
 * Text that is not UTF-8 is shown with replacement characters, and paths and sources also as hex.
 */
#include "report/json_printer.hpp"

#include <utility>

#include "values/codec.hpp"
#include "values/hex.hpp"

namespace niblo {

namespace {

// close() hands the buffer on once it holds at least this many bytes (65536) when standard output
// is not a terminal.
constexpr std::size_t out_block = std::size_t{1} << 16;

const char* kind_name(run_kind k) {
  switch (k) {
    case run_kind::find: return "find";
    case run_kind::count: return "count";
    case run_kind::change: return "change";
    case run_kind::compare: return "compare";
    case run_kind::checksum: return "checksum";
    case run_kind::apply: return "apply";
    case run_kind::revert: return "revert";
    case run_kind::patch: return "patch";
  }
  // Reached only for a value outside the listed enumerators; the member is then an empty string.
  return "";
}

const char* outcome_name(run_outcome o) {
  switch (o) {
    case run_outcome::done: return "done";
    case run_outcome::no_match: return "no_match";
    case run_outcome::applied_already: return "applied_already";
    case run_outcome::taken_back_already: return "taken_back_already";
    case run_outcome::mismatch: return "mismatch";
    case run_outcome::no_difference: return "no_difference";
    case run_outcome::sizes_differ: return "sizes_differ";
    case run_outcome::error: return "error";
  }
  return "";
}

// A JSON string's contents: text that is not UTF-8 has each byte that begins no character
// replaced by U+FFFD; quotes, backslashes and control characters are escaped.
void put_json_text(std::string& out, std::string_view text) {
  bool replaced = false;
  // Bytes at or above 0x80 left by the conversion form valid UTF-8 and are copied unescaped below.
  const std::string utf8 = utf8_or_replacement(text, replaced);
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char digits[2];
      out += "\\u00";
      out.append(digits, put_byte_hex(digits, b));
    } else {
      out += c;
    }
  }
}

// The words of a line as an object gives them: without the lead " * " or " * Note: ", the
// line end, and a colon that only leads to the system's report.
std::string words_of(std::string text, bool before_report) {
  // " * Note: " is tried first, since " * " is its own prefix and would leave "Note: " behind.
  for (const std::string_view lead : {" * Note: ", " * "}) {
    if (text.starts_with(lead)) {
      text.erase(0, lead.size());
      break;
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // In JSON the system's report is a separate "reason" member, so a lead such as "Cannot open:\n"
  // ends up as "Cannot open".
  if (before_report && !text.empty() && text.back() == ':') text.pop_back();
  return text;
}

}  // namespace

json_printer::json_printer(output_writer& w, std::string version)
    : w_(w), version_(std::move(version)), terminal_(w.terminal()) {}

json_printer::~json_printer() { hand_on(); }

void json_printer::open(std::string_view type) {
  // A begin made here names no run (null), no sources and no dry run, and still carries the
  // program's version.
  if (!begun_) begin(run_begin{std::nullopt, {}, version_, false});
  buf_ += "{\"type\":\"";
  buf_ += type;
  buf_ += '"';
}

void json_printer::close() {
  buf_ += "}\n";
  if (terminal_ || buf_.size() >= out_block) hand_on();
}

void json_printer::member(std::string_view name) {
  buf_ += ",\"";
  buf_ += name;
  buf_ += "\":";
}

void json_printer::string(std::string_view name, std::string_view value) {
  member(name);
  buf_ += '"';
  put_json_text(buf_, value);
  buf_ += '"';
}

void json_printer::number(std::string_view name, std::uint64_t value) {
  member(name);
  buf_ += std::to_string(value);
}

void json_printer::bytes(std::string_view name, byte_span value) {
  member(name);
  buf_ += '"';
  buf_ += bytes_to_hex(value.data(), value.size());
  buf_ += '"';
}

// A path as the run uses it; one that is not UTF-8 also as its bytes in hex.
void json_printer::path(std::string_view value) {
  string("path", value);
  bool replaced = false;
  // Only the flag is wanted; the converted text is discarded.
  utf8_or_replacement(value, replaced);
  if (replaced) {
    bytes("path_hex", {reinterpret_cast<const unsigned char*>(value.data()), value.size()});
  }
}

void json_printer::hand_on() {
  // Nothing is written for an empty buffer.
  if (buf_.empty()) return;
  w_.out(buf_.data(), buf_.size());
  buf_.clear();
}

void json_printer::begin(const run_begin& b) {
  begun_ = true;
  buf_ += "{\"type\":\"begin\"";
  member("run");
  if (b.kind) {
    buf_ += '"';
    buf_ += kind_name(*b.kind);
    buf_ += '"';
  } else {
    buf_ += "null";
  }
  member("sources");
  buf_ += '[';
  bool any_replaced = false;
  for (std::size_t i = 0; i < b.sources.size(); ++i) {
    if (i != 0) buf_ += ',';
    buf_ += '"';
    put_json_text(buf_, b.sources[i]);
    buf_ += '"';
    bool replaced = false;
    // Each source is checked again only to learn whether any of it needed replacing.
    utf8_or_replacement(b.sources[i], replaced);
    any_replaced = any_replaced || replaced;
  }
  buf_ += ']';
  // Sources that are not all UTF-8 are given as their bytes too, each in its place.
  if (any_replaced) {
    // Every source gets an entry, UTF-8 ones included, so the hex list lines up index for index
    // with "sources".
    member("sources_hex");
    buf_ += '[';
    for (std::size_t i = 0; i < b.sources.size(); ++i) {
      if (i != 0) buf_ += ',';
      const std::string& s = b.sources[i];
      buf_ += '"' + bytes_to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()) + '"';
    }
    buf_ += ']';
  }
  string("version", b.version);
  if (b.dry_run) {
    member("dry_run");
    buf_ += "true";
  }
  close();
}

void json_printer::note(const said& n) {
  open("note");
  string("text", words_of(n.text(), false));
  close();
}

void json_printer::match(const match_found& m) {
  open("match");
  number("offset", static_cast<std::uint64_t>(m.offset));
  bytes("bytes", m.bytes);
  close();
}

void json_printer::edit(const edit_made& e) {
  open("edit");
  number("offset", static_cast<std::uint64_t>(e.offset));
  if (e.address) number("address", *e.address);
  bytes("old", e.old_bytes);
  bytes("new", e.new_bytes);
  close();
}

void json_printer::mismatch(const mismatch_found& m) {
  open("mismatch");
  number("offset", m.offset);
  // Single bytes are passed as one-byte spans, so each prints as two hex digits.
  bytes("found", {&m.found, 1});
  bytes("expected", {&m.expected, 1});
  if (m.holds_new) {
    member("holds_new");
    buf_ += "true";
  }
  close();
}

void json_printer::difference(const difference_found& d) {
  open("difference");
  number("offset", d.offset);
  if (d.address) number("address", *d.address);
  bytes("a", {&d.a, 1});
  bytes("b", {&d.b, 1});
  close();
}

void json_printer::checksum(const checksum_made& c) {
  open("checksum");
  path(c.path);
  number("old", c.old_sum);
  number("new", c.new_sum);
  close();
}

void json_printer::backup(const std::string& p) {
  open("backup");
  path(p);
  close();
}

void json_printer::result(const std::string& p) {
  open("result");
  path(p);
  close();
}

void json_printer::patch(const patch_made& p) {
  // A patch file that was written is a result; one that would be says nothing more than
  // its differences and the end.
  if (p.written) result(p.path);
}

void json_printer::error(const fault& f) {
  open("error");
  switch (f.form) {
    case error_form::line:
    // These two forms carry only words, with no path member.
    case error_form::error_line: string("text", words_of(f.words.text(), false)); break;
    case error_form::lead: string("text", words_of(f.words.text(), true)); break;
    case error_form::about: string("text", words_of(f.words.what->text, false)); break;
    // The text is the path itself; path() below still adds the path member and, when needed,
    // path_hex.
    case error_form::path_only: string("text", f.path); break;
  }
  if (f.form != error_form::line && f.form != error_form::error_line) path(f.path);
  if (f.reason) string("reason", *f.reason);
  close();
}

void json_printer::end(const run_end& e) {
  open("end");
  number("status", static_cast<std::uint64_t>(e.status));
  member("outcome");
  buf_ += '"';
  buf_ += outcome_name(e.outcome);
  buf_ += '"';
  // Counts the run did not have are left out rather than given as zero.
  if (e.matches) number("matches", static_cast<std::uint64_t>(*e.matches));
  if (e.edits) number("edits", static_cast<std::uint64_t>(*e.edits));
  if (e.differences) number("differences", static_cast<std::uint64_t>(*e.differences));
  if (e.size) number("size", *e.size);
  if (e.crc32) number("crc32", *e.crc32);
  close();
  // Handed on even off a terminal, so the last object never waits in the buffer.
  hand_on();
}

// The patch's text itself is not written in JSON; only the buffered objects are handed on and
// delivery reported, its reason dropped.
bool json_printer::patch_text(std::string_view) {
  std::string why;
  return delivered(why);
}

void json_printer::flush() {
  hand_on();
  // After the buffer reaches the writer, the writer's own buffer is flushed too.
  w_.flush();
}

bool json_printer::delivered(std::string& why) {
  hand_on();
  return w_.finish(why);
}

}  // namespace niblo
