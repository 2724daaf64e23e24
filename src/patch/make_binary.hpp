// The patch formats patch: writes, chosen by OUT's last extension, and what the writers of
// the binary ones (IPS, BPS) share with the text ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "job/printer.hpp"
#include "place/owned_file.hpp"
#include "place/plan.hpp"

namespace niblo {

enum class patch_kind { dot1337, dif, ips, bps };

// `.dif`, `.ips` and `.bps` without regard to case; any other (and "-") is `.1337`.
patch_kind kind_of_out(const std::string& out);

// Writes an IPS or BPS patch of the two sources to OUT (OUT was checked already), telling
// the printer of the result; how the run ends, or the stop.
expected<run_end> make_binary_patch(const patch_command& patch, run_files& files, patch_kind kind,
                                    printer& out);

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
  int failed = -1;           // the source whose read failed, or -1
  std::string why;           // what the system said of that read
  bool sink_failed = false;  // the patch could not be written (binary_sink::why)
  bool read_all = false;     // each source was read to the size it had when it was opened
  bool differs = false;      // the files are not the same: the patch is worth writing

  // A read of source `which` failed; the system's reason is taken now.
  void read_failed(int which);
};

// The BPS patch that turns the first source (`sizes[0]` bytes) into the second.
binary_written write_bps_patch(opened_sources& sources, const std::int64_t sizes[2],
                               binary_sink& sink);

// Gives the finished patch what the OUT it replaces had (its mode, owner and group where
// the process may, access ACL), or the mode a new file gets, and puts it in OUT's place.
// The system's description when it could not.
std::optional<std::string> place_patch_file(owned_file& out, const std::string& out_path);

}  // namespace niblo
