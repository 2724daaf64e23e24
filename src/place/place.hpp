// Putting a patched result in place: over the source (with an optional backup) or into
// the output directory.
#pragma once

#include <optional>
#include <string>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "job/printer.hpp"
#include "job/settings.hpp"
#include "place/plan.hpp"

namespace niblo {

// Places the work file of a change run that acted on a match, telling the printer of the
// backup, the checksum repair and the result; the stop when it could not. A result that
// replaced a path reset by -s takes that path out of `resets`: it has its attributes on
// purpose.
std::optional<stop> place_result(const placement_request& change, const run_environment& env,
                                 const placement_plan& where, run_files& files,
                                 attribute_resets& resets, printer& out);

// How the first source stands against the status taken when it was opened. changed: its
// path names another file, or the file's size or times differ; what was read of it is
// all there, and a result made from it is whole. cut: its handle finds fewer bytes than
// it had, so that a result made from it may lack some or hold zeros where a read raced
// the cut.
enum class source_state { unchanged, changed, cut };
source_state source_now(const std::string& path, run_files& files);

// The run stops because the source changed while it ran: what it says, with a whole
// result kept where its work file lies ("result kept at"); one that is not whole is
// removed.
stop stop_source_changed(run_files& files, bool whole);

// The backup NAME.BAK of the first source in the current directory, from the handle the
// plan opened, made before anything is changed and told to the printer; the stop when it
// could not be made, and then nothing is changed.
std::optional<stop> make_backup(const std::string& source, const run_environment& env,
                                run_files& files, printer& out);

// Copies the first source, from the handle the plan opened, in blocks (or as a clone that
// shares its blocks, where the file system can) to `to` with its last-write time and the
// mode a copy gets: into a new file of the program's own beside `to`, on disk, then
// renamed over `to` in one step, so that a link or any other entry there is replaced,
// never followed or written through. The fault when the copy could not be made (its
// message, or a read error of the source): either stops the run before anything is
// changed.
std::optional<fault> QuickCopy(run_files& files, const run_environment& env,
                               const std::string& source, const std::string& to);

// A run that only repairs the checksum of the first source, in place, after its backup
// when one was asked for: ok when the checksum was written, else error (the repair or the
// backup said why). A dry run makes no backup and writes nothing: it checks the repair
// and says so.
run_end repair_only(const checksum_command& repair, const run_environment& env, run_files& files,
                    printer& out);

}  // namespace niblo
