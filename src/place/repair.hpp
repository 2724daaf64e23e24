// The checksum repair as a step of the run: the checksum core computes and writes, this
// step opens the file once, tells the printer what happened, and writes only into the file
// the run opened. Every repair a run makes goes through repair_source (its first source,
// in place: after a find, after a walk that acted on nothing, the repair alone) or
// repair_result (a change's or an apply's finished work file, before it is placed).
#pragma once

#include <string>

#include "job/command.hpp"
#include "job/fault.hpp"
#include "job/printer.hpp"
#include "place/plan.hpp"
#include "platform/platform.hpp"

namespace niblo {

// How far the repair goes: all the way; or, for a dry run, every step but the write,
// with its lines (the last one, in place of the success line, ends the "Fix chsum." line)
// or without a word.
enum class repair_step { write, check, check_quietly };

// Rewrites the checksum of the image in the source file at `path` (total: the first valid
// image anywhere in the file; normal: the image at offset 0). The file is opened once and
// the header scan, the sum and the write go through that handle; it must be the file the
// run opened (`opened`, by device and inode), or nothing is written and the run stops: the
// stop comes back. written when the checksum was written, or, in a check, when it would
// be; failed when the repair said why it could not be.
enum class repair_end { written, failed };
expected<repair_end> fix_chsum(chksum_kind mode, const std::string& path,
                               const platform::file_status& opened, printer& out,
                               repair_step step = repair_step::write);

// The repair of the run's first source at `path`, which must still be the file the run
// opened; what the printer holds is handed on first, so that the repair's lines follow it
// on a screen that waits.
expected<repair_end> repair_source(chksum_kind mode, const std::string& path,
                                   const opened_sources& sources, printer& out,
                                   repair_step step = repair_step::write);
// The repair of a finished work file, open for reading and writing; the printer is told of
// `shown`, where the result is placed.
repair_end repair_result(chksum_kind mode, platform::file& work, const std::string& shown,
                         printer& out);

}  // namespace niblo
