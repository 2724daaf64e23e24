// The text printer: what a run tells, as the lines the program has always printed, byte
// for byte: listings and tables on standard output, notes and the system's reports on the
// standard error stream. The only place that knows the words of the catalogue
// (job/messages.hpp) and the order in which they are said.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/meter.hpp"
#include "job/printer.hpp"
#include "report/writer.hpp"

namespace niblo {

class text_printer final : public printer {
 public:
  // `utf8`: the comparison's box-drawing characters in UTF-8 (a UTF-8 locale), else
  // code page 437's single bytes.
  text_printer(output_writer& w, bool utf8);
  ~text_printer() override;
  text_printer(const text_printer&) = delete;
  text_printer& operator=(const text_printer&) = delete;

  void begin(const run_begin& b) override;
  void note(const said& n) override;
  void match(const match_found& m) override;
  void edit(const edit_made& e) override;
  void mismatch(const mismatch_found& m) override;
  void comparing(int style) override;
  void alike(const alike_found& a) override;
  void difference(const difference_found& d) override;
  void repairing(const std::string& path) override;
  void checksum(const checksum_made& c) override;
  void backup(const std::string& path) override;
  void result(const std::string& path) override;
  void patch(const patch_made& p) override;
  void summary(const change_summary& s) override;
  void patched(std::size_t count, std::size_t held) override;
  void made(const result_made& m) override;
  // An IPS is shown by its count line (made()), not record by record.
  bool shows_records() const override { return false; }
  void mark(run_mark m) override;
  void error(const fault& f) override;
  void end(const run_end& e) override;
  void reading(std::int64_t total) override;
  void progress(std::int64_t done) override;
  void reading_done() override;
  bool patch_text(std::string_view text) override;
  void flush() override;
  bool delivered(std::string& why) override;

 private:
  // Standard output is collected in a block that sizes itself: whatever is put in, the
  // block is handed on first when it has no room, and on a terminal after every event.
  void put(std::string_view text);
  void put(const message& m, std::initializer_list<std::string_view> args = {});
  char* room(std::size_t n);
  void done(char* end) { used_ = static_cast<std::size_t>(end - buf_.get()); }
  void event_done();
  void hand_on();
  void to_stderr(std::string_view text);
  void row(std::uint64_t pos, unsigned char a, unsigned char b, bool differ);

  output_writer& w_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool terminal_;
  bool utf8_;
  std::optional<run_kind> kind_;
  bool dry_run_ = false;
  int style_ = 0;               // the comparison's table style; 0: no table
  bool checksum_open_ = false;  // a "Fix chsum." line waits for its end
  std::optional<progress_meter> meter_;
};

}  // namespace niblo
