// The byte-by-byte comparison of the two sources, listed in one of five table styles.
#pragma once

#include <cstddef>

#include "job/command.hpp"
#include "job/printer.hpp"
#include "place/plan.hpp"

namespace niblo {

// Opens the two sources and compares them, telling the printer of the table's style and of
// every position the style lists: the differences, and in styles 1 and 2 the alike
// positions too. sizes_differ when their lengths differ, else ok; error after a read error
// and when a source was written, cut, grown or swapped for another file before the end
// (said after the rows).
run_end compare_sources(const compare_command& job, run_files& files, printer& out);

// What compare_sources tells the printer after opening the files, for two sources held
// whole in memory: the job's style, exactness, offset and counter. The program compares
// files; tests and the fuzz target look at the rows of buffers here.
void compare_buffers(const compare_command& job, const unsigned char* a, std::size_t a_size,
                     const unsigned char* b, std::size_t b_size, printer& out);

}  // namespace niblo
