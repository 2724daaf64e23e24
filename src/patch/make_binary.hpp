// The patch formats patch: writes, chosen by OUT's last extension, and what the writers of
// the binary ones (IPS, BPS) share with the text ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "job/command.hpp"
#include "job/settings.hpp"
#include "place/owned_file.hpp"
#include "place/plan.hpp"

namespace niblo {

enum class patch_kind { dot1337, dif, ips, bps };

// `.dif`, `.ips` and `.bps` without regard to case; any other (and "-") is `.1337`.
patch_kind kind_of_out(const std::string& out);

// Writes an IPS or BPS patch of the two sources to OUT (OUT was checked already).
run_status make_binary_patch(const patch_command& patch, const run_environment& env,
                             file_plan_t& plan, patch_kind kind);

// The bytes of a binary patch on their way to OUT's new file, or only counted (a dry run).
class binary_sink {
 public:
  explicit binary_sink(owned_file* out) : out_(out) {}
  // False when they could not be written: the system's description is in why().
  bool put(std::string_view bytes);
  bool flush();
  std::uint64_t size() const { return size_; }
  const std::string& why() const { return why_; }

 private:
  owned_file* out_;
  std::string buf_;
  std::string why_;
  std::uint64_t size_ = 0;
};

// How the writing of a binary patch ended.
struct binary_written {
  int failed = -1;           // the source whose read failed (its error recorded), or -1
  bool sink_failed = false;  // the patch could not be written (binary_sink::why)
  bool read_all = false;     // each source was read to the size it had when it was opened
  bool differs = false;      // the files are not the same: the patch is worth writing
};

// The BPS patch that turns the plan's first source (`sizes[0]` bytes) into its second.
binary_written write_bps_patch(file_plan_t& plan, const std::int64_t sizes[2], binary_sink& sink);

// Gives the finished patch what the OUT it replaces had (its mode, owner and group where
// the process may, access ACL), or the mode a new file gets, and puts it in OUT's place.
// False with the system's description in `why`.
bool place_patch_file(owned_file& out, const std::string& out_path, std::string& why);

}  // namespace niblo
