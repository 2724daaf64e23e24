// The binary patch formats as apply meets them: IPS (records of bytes to write) and BPS
// (the steps that build the result from the source, with CRC-32s of both). Apply knows a
// patch by its first bytes; these runs take the patch file as it was opened to look.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "job/command.hpp"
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

// Nothing, with the system's error recorded, when the file cannot be opened or read.
std::optional<opened_patch> open_patch(const std::string& path);

// A binary patch read from start to end, block by block, each handed to `take` (which
// answers false to stop), and then read again where the result needs its bytes: a patch
// that comes through a pipe is kept meanwhile in a file of the program's own in the
// temporary directory (or beside the source), removed at the end of the run.
class patch_bytes {
 public:
  explicit patch_bytes(opened_patch& opened) : opened_(opened) {}
  // False, with the error recorded, when the patch or its copy cannot be read or written.
  bool read_through(const std::function<bool(std::string_view)>& take, const std::string& dir,
                    tmp_names& names);
  // n bytes at `at`; false with the error recorded, or (recorded as an input/output
  // error) when the patch ends before them.
  bool read_at(unsigned char* to, std::size_t n, std::uint64_t at);
  std::uint64_t size() const { return size_; }

 private:
  opened_patch& opened_;
  owned_file copy_;
  std::uint64_t size_ = 0;
};

// Where a patch that comes through a pipe is kept while it is applied.
std::string patch_copy_dir(const apply_command& apply, const run_environment& env);

// The end of an apply that makes its result with `build` in the work file it creates: the
// source checked once more, what was made said by `show`, and the result placed as a change
// places its own (the backup, the checksum repair, -d). Each failure is said.
run_status make_and_place(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                          attribute_resets& resets, const std::function<build_end()>& build,
                          const std::function<void()>& show);

// Says why making a result failed (not for ok); the terminate line is the caller's.
void say_build_failure(const apply_command& apply, build_end made, const std::string& work_path);

// The error that ends the run: the terminate line, status 1.
run_status stop_run();
// A patch file that cannot be read: the system error report naming it.
run_status patch_file_fault(const std::string& path);

run_status apply_ips(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets, opened_patch& patch);
run_status apply_bps(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                     attribute_resets& resets, opened_patch& patch);

}  // namespace niblo
