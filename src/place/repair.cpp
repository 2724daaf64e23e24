#include "place/repair.hpp"

#include <cstdint>

#include "checksum/chsum.hpp"
#include "job/report.hpp"

namespace niblo {

namespace {

// The message of a failed step; false, so that a caller can return it.
bool report_fault(const chsum_fault& fault, const std::string& path, bool quiet = false) {
  if (quiet) return fault.ok();
  switch (fault.error) {
    case chsum_error::none: return true;
    case chsum_error::cannot_open:
    case chsum_error::read_failed:
      say(msg::chsum_cannot_read);
      sys_error_report(path, fault.why);
      break;
    case chsum_error::not_dos: say(msg::not_dos); break;
    case chsum_error::not_pe: say(msg::not_pe); break;
    case chsum_error::no_memory: say(msg::no_memory); break;
    case chsum_error::write_failed:
      say(msg::error_colon_lead);
      sys_error_report(path, fault.why);
      break;
  }
  return false;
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

// The steps of a repair through one handle.
bool repair_steps(chksum_kind mode, const std::string& shown, repair_step step,
                  const repair_target& t) {
  const bool quiet = step == repair_step::check_quietly;
  auto say_text = [quiet](const message& m, std::initializer_list<std::string_view> args = {}) {
    if (!quiet) say(m, args);
  };
  pe_location at;
  if (mode == chksum_kind::total) {
    if (t.file != nullptr) {
      at = find_pe_header(*t.file);
    } else {
      at.fault = t.open_fault;
    }
    // A file that cannot be read is said once here and once more by the computation.
    report_fault(at.fault, shown, quiet);
  }
  say_text(msg::fix_chsum);
  say_text({"%s", wording::kept}, {shown});
  if (at.stub < 0) {
    say_text(msg::no_pe_image);
    return false;
  }
  std::uint32_t value = 0;
  // A checksum that could not be computed is never written.
  const chsum_fault summed = t.file != nullptr ? calc_chsum(at.stub, *t.file, value) : t.open_fault;
  if (!report_fault(summed, shown, quiet)) return false;
  if (step != repair_step::write) {
    say_text({"\n", wording::kept});
    return true;
  }
  chsum_fault written = !t.write_fault.ok()
                            ? t.write_fault
                            : write_chsum(at.stub, *t.file, chsum_field_offset, value, 4);
  if (written.ok() && t.close_after_write && !t.file->close()) {
    written = {chsum_error::write_failed, platform::error_text()};
  }
  if (!report_fault(written, shown)) return false;
  say(msg::chsum_fixed);
  return true;
}

chsum_fault open_fault() { return {chsum_error::cannot_open, platform::error_text()}; }

}  // namespace

repair_end fix_chsum(chksum_kind mode, const std::string& path, const platform::file_status& opened,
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
  if (t.file != nullptr && !now.same_file(opened)) {
    // The path names another file than the run opened: someone swapped it meanwhile.
    say(msg::source_changed);
    terminate_run();
    return repair_end::swapped;
  }
  return repair_steps(mode, path, step, t) ? repair_end::written : repair_end::failed;
}

bool fix_chsum(chksum_kind mode, platform::file& f, const std::string& shown) {
  repair_target t;
  t.file = &f;
  return repair_steps(mode, shown, repair_step::write, t);
}

}  // namespace niblo
