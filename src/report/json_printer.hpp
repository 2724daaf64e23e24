// The JSON printer: what a run tells, as JSON Lines on standard output, one object a line,
// and nothing else on either stream. The only place that knows the objects' shape; their
// schema lies beside it (report/report.schema.json), and the tests hold every object the
// end-to-end tables make against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "job/printer.hpp"
#include "report/writer.hpp"

namespace niblo {

class json_printer final : public printer {
 public:
  // `version`: the program's, for a `begin` the printer has to make itself, when the run
  // stopped before it could say what it is.
  json_printer(output_writer& w, std::string version);
  ~json_printer() override;
  json_printer(const json_printer&) = delete;
  json_printer& operator=(const json_printer&) = delete;

  void begin(const run_begin& b) override;
  void note(const said& n) override;
  void match(const match_found& m) override;
  void edit(const edit_made& e) override;
  void mismatch(const mismatch_found& m) override;
  void comparing(int) override {}
  void alike(const alike_found&) override {}
  void difference(const difference_found& d) override;
  void repairing(const std::string&) override {}
  void checksum(const checksum_made& c) override;
  void backup(const std::string& path) override;
  void result(const std::string& path) override;
  void patch(const patch_made& p) override;
  void summary(const change_summary&) override {}
  void patched(std::size_t, std::size_t) override {}
  void made(const result_made&) override {}
  bool shows_records() const override { return true; }
  void mark(run_mark) override {}
  void error(const fault& f) override;
  void end(const run_end& e) override;
  void reading(std::int64_t) override {}
  void progress(std::int64_t) override {}
  void reading_done() override {}
  bool patch_text(std::string_view text) override;
  void flush() override;
  bool delivered(std::string& why) override;

 private:
  // Each object is begun, given its members and ended; a `begin` comes first, always.
  void open(std::string_view type);
  void close();
  void member(std::string_view name);
  void string(std::string_view name, std::string_view value);
  void number(std::string_view name, std::uint64_t value);
  void bytes(std::string_view name, byte_span value);
  void path(std::string_view value);
  void hand_on();

  output_writer& w_;
  std::string version_;
  std::string buf_;
  bool begun_ = false;
  bool terminal_;
};

}  // namespace niblo
