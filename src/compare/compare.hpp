// The byte-by-byte comparison of the two sources in one of five table styles.
#pragma once

#include <cstddef>
#include <string>

#include "job/command.hpp"
#include "place/plan.hpp"

namespace niblo {

// Compares the two sources the plan opened and lists positions on standard output in the
// job's style. sizes_differ when their lengths differ, else ok; error after a read error,
// which has been reported, and when a source was written, cut, grown or swapped for
// another file before the end (said after the rows listed).
run_status compare_sources(const compare_command& job, file_plan_t& plan);

// The rows compare_sources lists, after its header, for two sources held whole in memory:
// the job's style, exactness, offset and counter, in the glyphs of a UTF-8 locale or of
// code page 437. The program lists through compare_sources; tests check the rows here.
std::string compare_rows(const compare_command& job, const unsigned char* a, std::size_t a_size,
                         const unsigned char* b, std::size_t b_size, bool utf8);

}  // namespace niblo
