// A printer for tests: it keeps what a run told it as values, each event also as one line
// of text that a test can compare, and the text printer's bytes for what a step returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/printer.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"
#include "values/hex.hpp"

namespace niblo_test {

// Every printer hook is overridden: most append one text line to events, error also keeps the
// fault, begin and end only set began and last_end, and the reading, progress and flush hooks
// record nothing.
class recording_printer final : public niblo::printer {
 public:
  // One line per event, in order: "match 1a 4142", "edit 4 74->eb", "error ...".
  std::vector<std::string> events;
  // Each fault passed to error, copied in the order the calls came.
  std::vector<niblo::fault> errors;
  // The text of each note, which also goes into events as "note <text>".
  std::vector<std::string> notes;
  bool began = false;
  // Holds the run_end of the latest end call and stays default-constructed until one arrives.
  niblo::run_end last_end;

  void begin(const niblo::run_begin&) override { began = true; }
  void note(const niblo::said& n) override {
    notes.push_back(n.text());
    events.push_back("note " + n.text());
  }
  void match(const niblo::match_found& m) override {
    events.push_back("match " + hex(m.offset) + " " + bytes(m.bytes));
  }
  void edit(const niblo::edit_made& e) override {
    events.push_back("edit " + hex(e.offset) + " " + bytes(e.old_bytes) + "->" +
                     bytes(e.new_bytes));
  }
  void mismatch(const niblo::mismatch_found& m) override {
    // The offset is cast to std::int64_t to match the hex helper's parameter.
    events.push_back("mismatch " + hex(static_cast<std::int64_t>(m.offset)));
  }
  void comparing(int style) override { events.push_back("comparing " + std::to_string(style)); }
  void alike(const niblo::alike_found& a) override {
    events.push_back("alike " + hex(static_cast<std::int64_t>(a.offset)) + " " +
                     std::to_string(a.size));
  }
  void difference(const niblo::difference_found& d) override {
    events.push_back("difference " + hex(static_cast<std::int64_t>(d.offset)));
  }
  void repairing(const std::string& path) override { events.push_back("repairing " + path); }
  void checksum(const niblo::checksum_made& c) override {
    events.push_back("checksum " + c.path + (c.written ? " written" : " checked"));
  }
  void backup(const std::string& path) override { events.push_back("backup " + path); }
  void result(const std::string& path) override { events.push_back("result " + path); }
  void patch(const niblo::patch_made& p) override { events.push_back("patch " + p.path); }
  void summary(const niblo::change_summary& s) override {
    events.push_back("summary " + s.from + " => " + s.to);
  }
  void made(const niblo::result_made& m) override {
    events.push_back("made " + std::to_string(m.size));
  }
  bool shows_records() const override { return true; }
  // Only the count goes into the line; the second argument is ignored.
  void patched(std::size_t count, std::size_t) override {
    events.push_back("patched " + std::to_string(count));
  }
  void mark(niblo::run_mark m) override {
    // The run_mark is written as its integer value, so tests compare against the enumerator's
    // number.
    events.push_back("mark " + std::to_string(static_cast<int>(m)));
  }
  void error(const niblo::fault& f) override {
    errors.push_back(f);
    // Uses the fault's words text when words.what is set, otherwise its path.
    events.push_back("error " + (f.words.what != nullptr ? f.words.text() : f.path));
  }
  void end(const niblo::run_end& e) override { last_end = e; }
  void reading(std::int64_t) override {}
  void progress(std::int64_t) override {}
  void reading_done() override {}
  // Always answers true and keeps nothing of the text.
  bool patch_text(std::string_view) override { return true; }
  void flush() override {}
  bool delivered(std::string&) override { return true; }

 private:
  // The signed value is converted to unsigned before upper_hex, so a negative one prints as its
  // two's-complement bit pattern.
  static std::string hex(std::int64_t v) { return niblo::upper_hex(static_cast<std::uint64_t>(v)); }
  static std::string bytes(niblo::byte_span b) { return niblo::bytes_to_hex(b.data(), b.size()); }
};

// What the text printer shows of a stop: standard output and the error stream.
struct shown_text {
  std::string out;
  std::string err;
};
// The printer lives in an inner scope, so its destructor has run before out_text and err_text are
// copied out.
inline shown_text text_of(const niblo::stop& s) {
  niblo::captured_output captured;
  {
    niblo::text_printer p(captured, false);
    niblo::report(p, s);
  }
  return {captured.out_text, captured.err_text};
}

}  // namespace niblo_test
