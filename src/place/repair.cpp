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

// The steps of a repair; `file` opens what each step works on, or hands the open one.
template <typename Open>
bool repair_steps(chksum_kind mode, const std::string& shown, repair_step step, Open&& file) {
  const bool quiet = step == repair_step::check_quietly;
  auto say = [quiet](const std::string& text) {
    if (!quiet) out_text(text);
  };
  pe_location at;
  if (mode == chksum_kind::total) {
    at = find_pe_header(file());
    // A file that cannot be opened is said once here and once more by the computation.
    report_fault(at.fault, shown, quiet);
  }
  say("Fix chsum. ");
  say(shown);
  if (at.stub < 0) {
    say(" * ERROR: No PE image found.");
    return false;
  }
  std::uint32_t value = 0;
  // A checksum that could not be computed is never written.
  if (!report_fault(calc_chsum(at.stub, file(), value), shown, quiet)) return false;
  if (step != repair_step::write) {
    say("\n");
    return true;
  }
  if (!report_fault(write_chsum(at.stub, file(), chsum_field_offset, value, 4), shown)) {
    return false;
  }
  out_text("\r                                                                         \r"
           "Fix check sum success.\n");
  return true;
}

}  // namespace

bool fix_chsum(chksum_kind mode, const std::string& path, repair_step step) {
  return repair_steps(mode, path, step, [&]() -> const std::string& { return path; });
}

bool fix_chsum(chksum_kind mode, platform::file& f, const std::string& shown) {
  return repair_steps(mode, shown, repair_step::write, [&]() -> platform::file& { return f; });
}

}  // namespace niblo
