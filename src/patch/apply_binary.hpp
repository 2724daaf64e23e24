// The binary patch formats as apply meets them: IPS (records of bytes to write) and BPS
// (the steps that build the result from the source, with CRC-32s of both). Apply knows a
// patch by its first bytes; these runs take the patch file as it was opened to look.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"
#include "patch/overlay.hpp"
#include "place/owned_file.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"

namespace niblo {

// The patch file opened for reading to its end, with its first bytes read.
struct opened_patch {
  platform::file file;
  std::string first;   // the first bytes, up to 64 KiB
  bool whole = false;  // `first` holds the whole file
};

// The patch file's own fault: the system's report naming it.
fault patch_file_fault(const std::string& path, std::string why);

// The patch file opened, or its fault when it cannot be opened or read.
expected<opened_patch> open_patch(const std::string& path);

// A binary patch read from start to end, block by block, each handed to `take` (which
// answers false to stop), and then read again where the result needs its bytes: a patch
// that comes through a pipe is kept meanwhile in a file of the program's own in the
// temporary directory (or beside the source), removed at the end of the run.
class patch_bytes {
 public:
  explicit patch_bytes(opened_patch& opened) : opened_(opened) {}
  // False when the patch or its copy cannot be read or written: why() says why.
  bool read_through(const std::function<bool(std::string_view)>& take, const std::string& dir,
                    tmp_names& names);
  // n bytes at `at`; false when they cannot be read, or (an input/output error) when the
  // patch ends before them: why() says why.
  bool read_at(unsigned char* to, std::size_t n, std::uint64_t at);
  std::uint64_t size() const { return size_; }
  const std::string& why() const { return why_; }

 private:
  bool failed();

  opened_patch& opened_;
  owned_file copy_;
  std::uint64_t size_ = 0;
  std::string why_;  // the system's description of the last failure, taken where it failed
};

// Where a patch that comes through a pipe is kept while it is applied.
std::string patch_copy_dir(const apply_command& apply, const run_environment& env);

// The fault of a result that could not be made (not ok); `why` is the system's description
// of the failed read or write, `work_path` the work file's.
fault build_fault(const apply_command& apply, build_end made, const std::string& work_path,
                  const std::string& why);

// How a build of the result ended, and the system's description of a failed read or write,
// taken where it failed.
struct build_result {
  build_end end = build_end::ok;
  std::string why;
};
// A build's end as it returns it: the reason of a failure is the system's now.
build_result built(build_end end);

// What an applied patch makes, and how.
struct patch_result {
  std::uint64_t size = 0;  // the result's
  // Makes the result in the work file, which the plan created.
  std::function<build_result(const placement_plan&)> build;
  // The stretches in which the result may hold other bytes than the source (of a result as
  // large as the source; their bytes are not asked for): where a signature of the source
  // is looked for. None: the caller looks for itself.
  std::function<std::unique_ptr<overlay_source>()> changed;
  // Tells the printer what was made, once it is whole; it may read the source and the patch
  // again, and fail there.
  std::function<build_result()> show;
};

// The end of an apply that makes its result in the work file it creates (and knows where
// it goes): the source checked once more, what was made told, and the result placed as a
// change places its own (the backup, the checksum repair, -d), and then whether it broke
// the source's signature; the stop where one of them fails.
expected<run_end> make_and_place(const apply_command& apply, const run_environment& env,
                                 run_files& files, attribute_resets& resets,
                                 const patch_result& made, printer& out);

expected<run_end> apply_ips(const apply_command& apply, const run_environment& env,
                            run_files& files, attribute_resets& resets, opened_patch& patch,
                            printer& out);
expected<run_end> apply_bps(const apply_command& apply, const run_environment& env,
                            run_files& files, attribute_resets& resets, opened_patch& patch,
                            printer& out);

}  // namespace niblo
