#include "driver/repair.hpp"

#include <cstdint>

#include "checksum/chsum.hpp"
#include "driver/place.hpp"
#include "driver/report.hpp"

namespace niblo {

namespace {

// The message of a failed step; false, so that a caller can return it.
bool report_fault(const chsum_fault& fault, const std::string& path, bool quiet = false) {
  if (quiet) return fault.ok();
  switch (fault.error) {
    case chsum_error::none: return true;
    case chsum_error::cannot_open:
    case chsum_error::read_failed:
      out_text(" * ERROr!");
      sys_error_report(path, fault.why);
      break;
    case chsum_error::not_dos: out_text(" * ERROR: Incorrect DOS File."); break;
    case chsum_error::not_pe: out_text(" * ERROR: Incorrect PE File."); break;
    case chsum_error::no_memory: out_text(" * ERROR: Not enough memory."); break;
    case chsum_error::write_failed:
      out_text(" * ERROR:");
      sys_error_report(path, fault.why);
      break;
  }
  return false;
}

}  // namespace

bool fix_chsum(chksum_kind mode, const std::string& path, repair_step step) {
  const bool quiet = step == repair_step::check_quietly;
  auto say = [quiet](const std::string& text) {
    if (!quiet) out_text(text);
  };
  pe_location at;
  if (mode == chksum_kind::total) {
    at = find_pe_header(path);
    // A file that cannot be opened is said once here and once more by the computation.
    report_fault(at.fault, path, quiet);
  }
  say("Fix chsum. ");
  say(path);
  if (at.stub < 0) {
    say(" * ERROR: No PE image found.");
    return false;
  }
  std::uint32_t value = 0;
  // A checksum that could not be computed is never written.
  if (!report_fault(calc_chsum(at.stub, path, value), path, quiet)) return false;
  if (step != repair_step::write) {
    say("\n");
    return true;
  }
  if (!report_fault(write_chsum(at.stub, path, chsum_field_offset, value, 4), path)) return false;
  out_text("\r                                                                         \r"
           "Fix check sum success.\n");
  return true;
}

run_status repair_only(const run_job& job, file_plan_t& plan) {
  plan.close_files();
  const std::string& source = job.sources[0];
  if (job.dry_run) {
    const bool would = fix_chsum(job.chksum, source, repair_step::check);
    // A failure's message ends without a line break.
    out_text(would ? "Dry run: nothing was written.\n" : "\nDry run: nothing was written.\n");
    return would ? run_status::ok : run_status::error;
  }
  if (job.backup != backup_kind::none && !make_backup(job)) return run_status::error;
  out_flush();
  return fix_chsum(job.chksum, source) ? run_status::ok : run_status::error;
}

}  // namespace niblo
