#include "place/repair.hpp"

#include <cstdint>
#include <optional>

#include "checksum/chsum.hpp"

namespace niblo {

namespace {

// The error a failed step says; none for a step that did not fail. The repair goes on
// after it where it can, so it never ends the run.
std::optional<fault> fault_of(const chsum_fault& f, const std::string& path) {
  switch (f.error) {
    case chsum_error::none: return std::nullopt;
    case chsum_error::cannot_open:
    case chsum_error::read_failed: return fault::lead(said(msg::chsum_cannot_read), path, f.why);
    case chsum_error::not_dos: return fault::line(msg::not_dos);
    case chsum_error::not_pe: return fault::line(msg::not_pe);
    case chsum_error::no_memory: return fault::line(msg::no_memory);
    case chsum_error::write_failed: return fault::lead(said(msg::error_colon_lead), path, f.why);
  }
  return std::nullopt;
}

// What the repair works on: the file, and, when it could not be opened for writing, why.
// A file that could be opened for reading only is still scanned and summed, so that the
// lines come as they always have, and the write step then says why it cannot write.
struct repair_target {
  platform::file* file = nullptr;  // none: not even readable
  chsum_fault open_fault;          // why the file could not be opened as the step needs
  chsum_fault write_fault;         // why it cannot be written; none when it can
  bool close_after_write = false;  // the repair's own handle: a failed close is a failed write
};

// The steps of a repair through one handle, each told to the printer unless the check is
// a quiet one.
class repair_steps {
 public:
  repair_steps(printer& out, const std::string& shown, repair_step step)
      : out_(out), shown_(shown), step_(step) {}

  bool run(chksum_kind mode, const repair_target& t) {
    pe_location at;
    if (mode == chksum_kind::total) {
      at = t.file != nullptr ? find_pe_header(*t.file) : pe_location{0, t.open_fault};
      // A file that cannot be read is said once here and once more by the computation.
      said_ok(at.fault);
    }
    if (!quiet()) out_.repairing(shown_);
    if (at.stub < 0) {
      if (!quiet()) out_.error(fault::line(msg::no_pe_image));
      return false;
    }
    std::uint32_t value = 0;
    std::uint32_t stored = 0;
    // A checksum that could not be computed is never written.
    const chsum_fault summed =
        t.file != nullptr ? calc_chsum(at.stub, *t.file, value, &stored) : t.open_fault;
    if (!said_ok(summed)) return false;
    if (step_ != repair_step::write) {
      if (!quiet()) out_.checksum({shown_, stored, value, false});
      return true;
    }
    chsum_fault written = !t.write_fault.ok()
                              ? t.write_fault
                              : write_chsum(at.stub, *t.file, chsum_field_offset, value, 4);
    if (written.ok() && t.close_after_write && !t.file->close()) {
      written = {chsum_error::write_failed, platform::error_text()};
    }
    if (!said_ok(written)) return false;
    out_.checksum({shown_, stored, value, true});
    return true;
  }

 private:
  bool quiet() const { return step_ == repair_step::check_quietly; }
  // Says a step's fault, unless the check is quiet; whether the step went well.
  bool said_ok(const chsum_fault& f) {
    std::optional<fault> said = fault_of(f, shown_);
    if (said && !quiet()) out_.error(*said);
    return !said;
  }

  printer& out_;
  const std::string& shown_;
  repair_step step_;
};

chsum_fault open_fault() { return {chsum_error::cannot_open, platform::error_text()}; }

}  // namespace

expected<repair_end> fix_chsum(chksum_kind mode, const std::string& path,
                               const platform::file_status& opened, printer& out,
                               repair_step step) {
  platform::file f;
  platform::file_status now;
  repair_target t;
  const bool writes = step == repair_step::write;
  if (f.open(path, writes ? platform::open_mode::read_write : platform::open_mode::read, &now)) {
    t.file = &f;
    t.close_after_write = writes;
  } else {
    t.open_fault = open_fault();
    t.write_fault = t.open_fault;
    // A file that takes no writing may still be read: its lines say what was found, and
    // the write says why it cannot be done. Nothing is written through this handle.
    if (writes && f.open(path, platform::open_mode::read, &now)) t.file = &f;
  }
  // The path names another file than the run opened: someone swapped it meanwhile.
  if (t.file != nullptr && !now.same_file(opened)) return fault::line(msg::source_changed);
  return repair_steps(out, path, step).run(mode, t) ? repair_end::written : repair_end::failed;
}

expected<repair_end> repair_source(chksum_kind mode, const std::string& path,
                                   const opened_sources& sources, printer& out, repair_step step) {
  out.flush();
  return fix_chsum(mode, path, sources.status[0], out, step);
}

repair_end repair_result(chksum_kind mode, platform::file& work, const std::string& shown,
                         printer& out) {
  out.flush();
  repair_target t;
  t.file = &work;
  return repair_steps(out, shown, repair_step::write).run(mode, t) ? repair_end::written
                                                                   : repair_end::failed;
}

}  // namespace niblo
