// The rows a comparison lists for two buffers, as the text printer writes them after the
// table's header: what compare_sources lists for two files that hold these bytes.
#pragma once

#include <cstddef>
#include <string>

#include "compare/compare.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"

namespace niblo {

inline std::string compare_rows(const compare_command& job, const unsigned char* a,
                                std::size_t a_size, const unsigned char* b, std::size_t b_size,
                                bool utf8) {
  captured_output captured;
  {
    text_printer out(captured, utf8);
    compare_buffers(job, a, a_size, b, b_size, out);
  }
  std::string rows = std::move(captured.out_text);
  // Styles 2 and 4 begin with a header of two lines.
  if (job.style == 2 || job.style == 4) {
    for (int line = 0; line < 2 && !rows.empty(); ++line) rows.erase(0, rows.find('\n') + 1);
  }
  return rows;
}

}  // namespace niblo
