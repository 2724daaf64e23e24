// The printers on their own: the text printer lays an error out by its form and ends a stop
// with the terminate line; the JSON printer writes one object a line, a `begin` first even
// when nothing gave one, text that is not UTF-8 as valid JSON with the path's bytes beside
// it, and nothing on the error stream.
#include <gtest/gtest.h>

#include <string>

#include "job/fault.hpp"
#include "job/printer.hpp"
#include "report/json_printer.hpp"
#include "report/text_printer.hpp"
#include "report/writer.hpp"

namespace niblo {
namespace {

TEST(TextPrinter, LaysEachErrorOutByItsForm) {
  captured_output said;
  {
    text_printer out(said, false);
    out.error(fault::line(msg::not_hex, {"4g"}));
    out.error(fault::lead(niblo::said(msg::error_lead), "a.bin", "Input/output error"));
    out.error(fault::about(msg::bad_source, "b.bin", "No such file or directory"));
    out.error(fault::of_path("c.bin", "Permission denied"));
    out.mark(run_mark::stopped);
  }
  EXPECT_EQ(said.out_text, " * Error: '4g' is not a hex value.\n * ERROR * PROGRAMM TERMINATE.\n");
  EXPECT_EQ(said.err_text,
            "a.bin: Input/output error\n"
            " * Input file specified, was not correct: b.bin: No such file or directory\n"
            "c.bin: Permission denied\n");
}

TEST(TextPrinter, AnEditIsAProgressLineOnlyInAChangeThatWrites) {
  const unsigned char old_bytes[] = {0x74, 0x03};
  const unsigned char new_bytes[] = {0xEB, 0x03};
  const edit_made e{0x1A, old_bytes, new_bytes, std::nullopt};
  for (const bool dry : {false, true}) {
    captured_output said;
    {
      text_printer out(said, false);
      out.begin({run_kind::change, {"a.bin"}, "v", dry});
      out.edit(e);
    }
    EXPECT_EQ(said.out_text, dry ? "         hex address [0X001A] 7403 => eb03\n"
                                 : "         hex address [0X001A]\r");
  }
}

TEST(JsonPrinter, WritesABeginFirstEvenWhenTheRunGaveNone) {
  captured_output said;
  {
    json_printer out(said, "v9");
    out.note(niblo::said(msg::ignored_argument, {"x"}));
    out.end({run_status::error, run_outcome::error});
  }
  EXPECT_EQ(said.out_text,
            "{\"type\":\"begin\",\"run\":null,\"sources\":[],\"version\":\"v9\"}\n"
            "{\"type\":\"note\",\"text\":\"argument 'x' was ignored.\"}\n"
            "{\"type\":\"end\",\"status\":1,\"outcome\":\"error\"}\n");
  EXPECT_EQ(said.err_text, "");
}

TEST(JsonPrinter, KeepsTextValidAndGivesAPathThatIsNotUtf8InHex) {
  captured_output said;
  {
    json_printer out(said, "v");
    out.begin({run_kind::change, {"a\"\\\x01.bin"}, "v", false});
    out.result("r\xff.bin");
    out.error(fault::lead(niblo::said(msg::error_colon_lead), "w\tx", "No space left"));
  }
  EXPECT_EQ(said.out_text,
            "{\"type\":\"begin\",\"run\":\"change\",\"sources\":[\"a\\\"\\\\\\u0001.bin\"],"
            "\"version\":\"v\"}\n"
            "{\"type\":\"result\",\"path\":\"r\xEF\xBF\xBD.bin\",\"path_hex\":\"72ff2e62696e\"}\n"
            "{\"type\":\"error\",\"text\":\"ERROR\",\"path\":\"w\\u0009x\","
            "\"reason\":\"No space left\"}\n");
}

}  // namespace
}  // namespace niblo
