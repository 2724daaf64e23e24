// The argument grammar: which words set which slots and values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdline.hpp"
#include "cli/validate.hpp"
#include "job/command.hpp"
#include "job/settings.hpp"
#include "recording_printer.hpp"

namespace niblo {
namespace {

run_settings_t run_settings;
arguments_read last_read;

parse_outcome parse(std::vector<std::string> args) {
  run_settings = run_settings_t{};
  attribute_resets resets;
  std::vector<char*> argv;
  std::string self = "niblo";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  last_read = read_arguments(static_cast<int>(argv.size()), argv.data(), run_settings, resets);
  return last_read.outcome;
}

struct slot_case {
  std::vector<std::string> args;
  int slot;
  int value;
};

TEST(Grammar, Slots) {
  const std::vector<slot_case> cases = {
      {{"-m:HEX"}, slot_hex, 1},
      {{"-m:text"}, slot_text, 1},
      {{"-m:xyz"}, slot_text, 1},
      {{"-m:"}, slot_text, 1},
      {{"-mhex"}, slot_hex, 0},
      {{"-mhex"}, slot_text, 0},
      {{"compare"}, slot_compare, 1},
      {{"COMPARE:4"}, slot_compare, 4},
      {{"compare:"}, slot_compare, 0},
      {{"compare:x"}, slot_compare, 0},
      {{"compare:9"}, slot_compare, 9},
      {{"compare", "compare:x"}, slot_compare, 0},
      {{"compare:-3"}, slot_compare, 3},
      {{"backup"}, slot_backup, 1},
      {{"backup:yes"}, slot_backup, 2},
      {{"backup:YES"}, slot_backup, 2},
      {{"backup:no"}, slot_backup, 0},
      {{"backups"}, slot_backup, 0},
      {{"backup", "backup:no"}, slot_backup, 1},
      {{"chksum"}, slot_chksum, 1},
      {{"chksum:normal"}, slot_chksum, 1},
      {{"chksum:TOTAL"}, slot_chksum, 2},
      {{"chksum:x"}, slot_chksum, 0},
      {{"chksumx"}, slot_chksum, 0},
      {{"counter"}, slot_counter, 0},
      {{"counter:"}, slot_counter, 1},
      {{"find"}, slot_find, 2},
      {{"find:"}, slot_find, 1},
      {{"change"}, slot_change, 2},
      {{"to"}, slot_to, 0},
      {{"tofu:x"}, slot_to, 1},
      {{"offset"}, slot_offset, 0},
      {{"offset:5"}, slot_offset, 1},
      {{"finder:q"}, slot_find, 1},
      {{"fin:q"}, slot_find, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.args), parse_outcome::proceed) << c.args[0];
    EXPECT_EQ(run_settings.cmd_flags[c.slot], c.value) << c.args[0] << " slot " << c.slot;
  }
}

TEST(Grammar, Values) {
  ASSERT_EQ(parse({"find:a:b"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.find_value, "a:b");
  ASSERT_EQ(parse({"tofu:x"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.to_value, "x");
  ASSERT_EQ(parse({"counter:1x2"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.counter, 12);
  ASSERT_EQ(parse({"counter:"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.counter, 0);
  ASSERT_EQ(parse({"counter:2147483647"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.counter, 2147483647);
  ASSERT_EQ(parse({"find:abc", "find"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.find_value, "abc");  // find alone leaves the buffer
  EXPECT_EQ(run_settings.cmd_flags[slot_find], 2);
  ASSERT_EQ(parse({"-dD:\\out", "-dX"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.out_dir, "X");
  EXPECT_EQ(run_settings.out_dir_given, 1);
  ASSERT_EQ(parse({"-d"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.out_dir_given, 0);
  ASSERT_EQ(parse({"expect:1x2"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.expect, 12);
  EXPECT_TRUE(run_settings.expect_given);
  ASSERT_EQ(parse({"expect:3", "expect:none"}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.expect, 3);  // a value without a digit is passed over
  EXPECT_TRUE(run_settings.expect_given);
  EXPECT_EQ(parse({"expect:2147483648"}), parse_outcome::stop);
  std::string v79(79, 'q');
  ASSERT_EQ(parse({"change:" + v79}), parse_outcome::proceed);
  EXPECT_EQ(run_settings.change_value, v79);
}

TEST(Grammar, PauseAndIgnoredSwitches) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"-p"}, 1}, {{"/P"}, 1}, {{"-px"}, 0}, {{"-pause"}, 0}, {{"-"}, 0}, {{"/"}, 0}, {{"-x"}, 0}};
  for (const auto& [args, want] : cases) {
    ASSERT_EQ(parse(args), parse_outcome::proceed) << args[0];
    EXPECT_EQ(run_settings.pause_at_end, want) << args[0];
  }
}

// The reader keeps the arguments that only some runs use, as typed, for the validation to
// name where its run passes them over: each value that set something, each switch once.
// What it passed over itself it counts.
TEST(Grammar, KeepsTheArgumentsOnlySomeRunsUseAndCountsTheIgnored) {
  ASSERT_EQ(parse({"offset:1", "--wide", "BACKUP", "backup:no", "backup:yes", "backups", "-d",
                   "-dX", "chksum:x", "Chksum:Total", "counter:x", "--wide", "--rva", "counter",
                   "--revert", "--rva", "offset", "expect:x", "Expect:2"}),
            parse_outcome::proceed);
  std::vector<std::string> kept;
  for (const given_option& g : run_settings.options_given) kept.push_back(g.typed);
  EXPECT_EQ(kept, (std::vector<std::string>{"offset:1", "--wide", "BACKUP", "backup:yes", "-dX",
                                            "Chksum:Total", "counter:x", "--rva", "--revert",
                                            "Expect:2"}));
  EXPECT_EQ(run_settings.options_given[4].option, run_option::out_dir);
  EXPECT_EQ(run_settings.options_given[9].option, run_option::expect);
  // backups, -d, chksum:x, counter, offset, expect:x
  EXPECT_EQ(run_settings.ignored_count, 6);
}

TEST(Grammar, HelpRequests) {
  for (const char* a : {"-?", "/h", "-Help", "?", "h", "hello", "Hx"})
    EXPECT_EQ(parse({"find:x", a, "-m:hex"}), parse_outcome::help) << a;
  // --help asks for the plain text instead of the screen; the first request read wins.
  EXPECT_EQ(parse({"find:x", "--help", "-m:hex"}), parse_outcome::help_text);
  EXPECT_EQ(parse({"--help", "-?"}), parse_outcome::help_text);
  EXPECT_EQ(parse({"-?", "--help"}), parse_outcome::help);
  EXPECT_EQ(parse({"--version"}), parse_outcome::version);
}

TEST(Grammar, ExactAndDryRunSwitches) {
  struct switch_case {
    std::vector<std::string> args;
    bool exact;
    bool dry_run;
  };
  const std::vector<switch_case> cases = {
      {{"--exact"}, true, false},      {{"-n"}, false, true},           {{"-N"}, false, true},
      {{"/n"}, false, true},           {{"--dry-run"}, false, true},    {{"--EXACT"}, false, false},
      {{"--exactly"}, false, false},   {{"-nx"}, false, false},         {{"--dry"}, false, false},
      {{"-n", "--exact"}, true, true}, {{"--wide", "-n"}, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.args), parse_outcome::proceed) << c.args[0];
    EXPECT_EQ(run_settings.exact, c.exact) << c.args[0];
    EXPECT_EQ(run_settings.dry_run, c.dry_run) << c.args[0];
    EXPECT_EQ(run_settings.wide, c.args[0] == "--wide") << c.args[0];
  }
}

// The command a checked record makes: wildcard bytes, the kind of run.
std::optional<command> command_of(std::vector<std::string> args) {
  if (parse(std::move(args)) != parse_outcome::proceed) return std::nullopt;
  run_settings.source_files[0] = "app.exe";
  run_settings.source_count = 1;
  run_environment env;
  env.program_name = "NIBLO";
  return validate_settings(run_settings, env).cmd;
}

// The search of a find or change command; a failure, and an empty search, when there is
// none.
search_spec search_in(const std::optional<command>& c) {
  if (c) {
    if (const auto* f = std::get_if<find_command>(&*c)) return f->search;
    if (const auto* ch = std::get_if<change_command>(&*c)) return ch->search;
  }
  ADD_FAILURE() << "no find or change command";
  return {};
}

TEST(Validation, WildcardBytesAreMaskedInTheValuesTheyStandIn) {
  const auto c = command_of({"-m:hex", "change:74??8B", "to:eb??"});
  ASSERT_TRUE(c && std::holds_alternative<change_command>(*c));
  const change_command& change = std::get<change_command>(*c);
  EXPECT_EQ(change.search.value.bytes, (std::vector<unsigned char>{0x74, 0x00, 0x8B}));
  EXPECT_EQ(change.search.value.mask, (std::vector<unsigned char>{0xFF, 0x00, 0xFF}));
  EXPECT_EQ(change.to.bytes, (std::vector<unsigned char>{0xEB, 0x00}));
  EXPECT_EQ(change.to.mask, (std::vector<unsigned char>{0xFF, 0x00}));
  // The summary shows a wildcard as it was typed.
  EXPECT_EQ(change.shown_from, "74??8b");
  EXPECT_EQ(change.shown_to, "eb??");
  // Without a wildcard the masks stay empty; in text mode ? is a character.
  const auto plain = command_of({"-m:hex", "find:0x7403"});
  EXPECT_TRUE(search_in(plain).value.mask.empty());
  const auto text = command_of({"-m:text", "find:a??"});
  EXPECT_EQ(search_in(text).value.bytes, (std::vector<unsigned char>{'a', '?', '?'}));
  EXPECT_TRUE(search_in(text).value.mask.empty());
  // A find value shorter than the block keeps its masks at the length of the block.
  const auto raw = command_of({"-m:hex", "find", "change:??41", "to:00"});
  EXPECT_EQ(search_in(raw).block_len, 1u);
  EXPECT_EQ(search_in(raw).value.mask, (std::vector<unsigned char>{0x00}));
  ASSERT_TRUE(raw && std::holds_alternative<find_command>(*raw));
  EXPECT_TRUE(std::get<find_command>(*raw).raw);
  // A shorter change value is padded with whole zero bytes.
  const auto padded = command_of({"-m:hex", "find:7?000000", "change:7?", "to:00"});
  EXPECT_EQ(search_in(padded).value.mask, (std::vector<unsigned char>{0xF0, 0xFF, 0xFF, 0xFF}));
}

// A '?' digit masks its half; the summary shows the values with their '?' digits, and a
// value written as other tools write it as its bytes.
TEST(Validation, HalfBytesAreMaskedAndShownWithTheirWildcardDigits) {
  const auto c = command_of({"-m:hex", "change:7?03 ?B", "to:\\xeb\\x?3"});
  ASSERT_TRUE(c && std::holds_alternative<change_command>(*c));
  const change_command& change = std::get<change_command>(*c);
  EXPECT_EQ(change.search.value.bytes, (std::vector<unsigned char>{0x70, 0x03, 0x0B}));
  EXPECT_EQ(change.search.value.mask, (std::vector<unsigned char>{0xF0, 0xFF, 0x0F}));
  EXPECT_EQ(change.to.bytes, (std::vector<unsigned char>{0xEB, 0x03}));
  EXPECT_EQ(change.to.mask, (std::vector<unsigned char>{0xFF, 0x0F}));
  EXPECT_EQ(change.shown_from, "7?03?b");
  EXPECT_EQ(change.shown_to, "eb?3");
}

TEST(Validation, AToValueKeepsOnlyBytesTheSearchValueHas) {
  EXPECT_TRUE(command_of({"-m:hex", "change:7400", "to:????"}));
  EXPECT_TRUE(command_of({"-m:hex", "change:7400", "to:????eb"}));
  EXPECT_FALSE(command_of({"-m:hex", "change:7400", "to:??????"}));
  EXPECT_FALSE(command_of({"-m:hex", "change:74", "to:00??"}));
  EXPECT_FALSE(command_of({"-m:hex", "change", "offset:0", "to:??"}));
  // A half byte keeps half of the match's byte: the same rule.
  EXPECT_TRUE(command_of({"-m:hex", "change:7400", "to:eb?0"}));
  EXPECT_FALSE(command_of({"-m:hex", "change:7400", "to:eb00?0"}));
  EXPECT_FALSE(command_of({"-m:hex", "change:74", "to:eb0?"}));
  // The search value is find's when find is given.
  EXPECT_TRUE(command_of({"-m:hex", "find:747474", "change:74", "to:????"}));
}

// expect: reaches the commands of the runs that act on matches, and only those.
TEST(Validation, TheExpectedNumberOfMatchesReachesFindCountAndChange) {
  const auto f = command_of({"-m:hex", "find:74", "expect:3"});
  ASSERT_TRUE(f && std::holds_alternative<find_command>(*f));
  EXPECT_EQ(std::get<find_command>(*f).expect, expected_matches(3));
  const auto n = command_of({"-m:hex", "offset:0", "expect:0"});
  ASSERT_TRUE(n && std::holds_alternative<count_command>(*n));
  EXPECT_EQ(std::get<count_command>(*n).expect, expected_matches(0));
  const auto c = command_of({"-m:hex", "change:74", "to:eb", "EXPECT:x1y2"});
  ASSERT_TRUE(c && std::holds_alternative<change_command>(*c));
  EXPECT_EQ(std::get<change_command>(*c).expect, expected_matches(12));
  // Without a digit it is passed over: any number will do.
  const auto none = command_of({"-m:hex", "find:74", "expect:", "expect"});
  ASSERT_TRUE(none && std::holds_alternative<find_command>(*none));
  EXPECT_FALSE(std::get<find_command>(*none).expect.has_value());
}

// Each command line makes the command of its kind, or none; a run that has neither a value
// to search for nor an offset is refused before any file is opened.
TEST(Validation, EachRunKindGetsItsOwnCommand) {
  enum kind { none, find, count, change, compare, checksum };
  struct kind_case {
    std::vector<std::string> args;
    kind want;
  };
  const std::vector<kind_case> cases = {
      {{"chksum"}, checksum},
      {{"chksum:total", "-m:hex"}, checksum},
      {{"chksum", "-m:hex", "-m:text"}, checksum},
      {{"chksum", "counter:3", "backup", "-n"}, checksum},  // named, and -n goes on
      {{"chksum", "compare:0", "-m:text"}, checksum},
      {{"chksum", "offset:0", "-m:hex"}, count},
      {{"chksum", "offset:0"}, none},
      {{"chksum", "find:4d5a", "-m:hex"}, find},
      {{"chksum:x", "-m:hex"}, none},
      {{"offset:0"}, none},
      {{"-m:text", "counter:2"}, none},
      {{"-m:text", "find"}, none},
      {{"-m:text", "find", "offset:3"}, find},
      {{"-m:text", "change", "to:x"}, none},
      {{"-m:text", "change", "to:x", "offset:1"}, change},
      {{"-m:text", "change:a"}, none},
      {{"-m:text", "change:a", "to:b", "find:c"}, find},
      {{"-m:hex", "compare:3"}, none},         // one source only
      {{"-m:text", "change:", "to:x"}, none},  // an empty value would match every zero byte
      {{"-m:hex", "find:0x"}, none},
  };
  for (const auto& c : cases) {
    const auto got = command_of(c.args);
    const kind k = !got ? none : static_cast<kind>(got->index() + 1);
    EXPECT_EQ(k, c.want) << c.args[0] << " " << c.args.size();
  }
}

// A wide change of `change_text` to `to_text`, the values' UTF-8 forms set as the argument
// reader keeps them (on Windows it takes them from the process's own command line, which a
// test cannot give).
std::optional<command> wide_change(const std::string& change_text, const std::string& to_text) {
  if (parse({"--wide", "-m:text", "change:c", "to:t"}) != parse_outcome::proceed) return {};
  run_settings.change_value = run_settings.change_text = change_text;
  run_settings.to_value = run_settings.to_text = to_text;
  run_settings.source_files[0] = "app.exe";
  run_settings.source_count = 1;
  return validate_settings(run_settings, run_environment{}).cmd;
}

// --wide: the search and to values in UTF-16LE; only the low byte of a unit whose high
// byte is 0 may fold, the summary keeps the values as typed, and hex mode ignores it.
TEST(Validation, AWideChangeHoldsUtf16leBytesAndWhichOfThemAreCased) {
  const auto c = wide_change("A\xc5\x81", "\xf0\x9f\x98\x80");
  ASSERT_TRUE(c && std::holds_alternative<change_command>(*c));
  const change_command& change = std::get<change_command>(*c);
  EXPECT_EQ(change.search.value.bytes, (std::vector<unsigned char>{0x41, 0x00, 0x41, 0x01}));
  EXPECT_EQ(change.search.value.cased, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(change.search.block_len, 4u);
  EXPECT_EQ(change.to.bytes, (std::vector<unsigned char>{0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(change.shown_from, "A\xc5\x81");
  EXPECT_EQ(change.shown_to, "\xf0\x9f\x98\x80");
  EXPECT_FALSE(wide_change("\xc0\xaf", "x").has_value());
  EXPECT_FALSE(wide_change("x", "\xed\xa0\x80").has_value());
  const auto hex = command_of({"--wide", "-m:hex", "find:41"});
  ASSERT_TRUE(hex && std::holds_alternative<find_command>(*hex));
  EXPECT_EQ(std::get<find_command>(*hex).search.value.bytes, (std::vector<unsigned char>{0x41}));
  EXPECT_TRUE(std::get<find_command>(*hex).search.value.cased.empty());
}

TEST(Validation, ACommandHoldsWhatItsRunNeeds) {
  const auto c = command_of({"-m:TEXT", "change:Ab", "to:xyz", "offset:0x10", "counter:2",
                             "backup:yes", "chksum:total", "-dout", "--exact", "-n"});
  ASSERT_TRUE(c && std::holds_alternative<change_command>(*c));
  const change_command& change = std::get<change_command>(*c);
  EXPECT_EQ(change.sources, source_list{"app.exe"});
  EXPECT_EQ(change.source_name, "app.exe");
  EXPECT_EQ(change.search.block_len, 2u);
  EXPECT_TRUE(change.search.exact);
  EXPECT_TRUE(change.window.has_offset);
  EXPECT_EQ(change.window.offset, std::optional<std::uint64_t>(0x10));
  EXPECT_TRUE(change.window.has_counter);
  EXPECT_EQ(change.window.counter, 2);
  EXPECT_EQ(change.to.bytes, (std::vector<unsigned char>{'x', 'y', 'z'}));
  EXPECT_EQ(change.shown_from, "Ab");
  EXPECT_EQ(change.shown_to, "xyz");
  EXPECT_EQ(change.backup, backup_kind::yes);
  EXPECT_EQ(change.chksum, chksum_kind::total);
  EXPECT_EQ(change.out_dir, std::optional<std::string>("out"));
  EXPECT_TRUE(change.dry_run);
  // Two sources and a style make a comparison; its offset text may name no position.
  run_settings.source_files[1] = "b.exe";
  ASSERT_EQ(parse({"compare:4", "-m:hex", "offset:zz"}), parse_outcome::proceed);
  run_settings.source_files[0] = "a.exe";
  run_settings.source_files[1] = "b.exe";
  run_settings.source_count = 2;
  const auto cmp = validate_settings(run_settings, run_environment{}).cmd;
  ASSERT_TRUE(cmp && std::holds_alternative<compare_command>(*cmp));
  const compare_command& compare = std::get<compare_command>(*cmp);
  EXPECT_EQ(compare.style, 4);
  EXPECT_EQ(compare.sources[1], "b.exe");
  EXPECT_TRUE(compare.window.has_offset);
  EXPECT_FALSE(compare.window.offset);
}

// Each kind of run names the arguments it understood but passes over, after the reader's
// notes and in the order given. A run that would write stops when anything was named, after
// the validation's own errors; a run that only reads, and a dry run, go on.
TEST(Validation, ARunThatWritesStopsAtAnArgumentItDoesNotUnderstand) {
  const std::string stop =
      " * Error: a run that writes stops at an argument it does not understand.\n"
      " * PROGRAMM TERMINATE.\n";
  struct stop_case {
    std::vector<std::string> args;
    int sources;
    std::vector<std::string> named;
    std::string out;  // empty: the run goes on
  };
  const std::string no_to =
      " * Error: Program has 'CHANGE' value, but has not 'TO' value.\n * PROGRAMM TERMINATE.\n";
  const std::string alone =
      " * Error: apply and patch stand alone; find, change and compare cannot join them.\n"
      " * PROGRAMM TERMINATE.\n";
  const std::vector<std::string> all = {"offset:1", "counter:2", "backup:yes", "backup:no",
                                        "-dout",    "chksum",    "--wide",     "--revert",
                                        "--rva",    "-m:hex"};
  auto with_all = [&](std::vector<std::string> args) {
    args.insert(args.end(), all.begin(), all.end());
    return args;
  };
  const std::vector<stop_case> cases = {
      {{"-m:text", "change:a", "to:b", "bakup"}, 1, {"bakup"}, stop},
      {{"-m:text", "change:a", "to:b", "bakup", "-n"}, 1, {"bakup"}, ""},
      {{"-m:text", "change:a", "to:b", "--rva", "--revert"}, 1, {"--rva", "--revert"}, stop},
      {{"-m:hex", "--wide", "change:41", "to:42"}, 1, {"--wide"}, stop},
      {{"-m:text", "change:a", "to:b", "--wide", "backup", "-dout", "offset:0"}, 1, {}, ""},
      {{"-m:text", "find:a", "bakup", "--revert"}, 1, {"bakup", "--revert"}, ""},
      {{"-m:text", "find:a", "chksum", "-x"}, 1, {"-x"}, stop},
      {{"-m:text", "find:a", "chksum", "-x", "--dry-run"}, 1, {"-x"}, ""},
      {{"-m:hex", "offset:0", "counter:1", "--rva"}, 1, {"--rva"}, ""},
      {{"-m:hex", "offset:0", "chksum:total", "-"}, 1, {"-"}, stop},
      {{"chksum", "counter:1"}, 1, {"counter:1"}, stop},
      {{"chksum", "-dout", "--revert", "--rva", "--wide", "backup", "-n"},
       1,
       {"-dout", "--revert", "--rva", "--wide"},
       ""},
      {{"-m:text", "compare:1", "--rva", "bakup", "--revert", "chksum"},
       2,
       {"bakup", "--rva", "--revert"},
       ""},
      {with_all({"apply:p"}), 1, {"offset:1", "counter:2", "--wide"}, stop},
      {with_all({"apply:p", "-n"}), 1, {"offset:1", "counter:2", "--wide"}, ""},
      {{"apply:p", "backup", "-dout", "chksum", "--revert", "--rva"}, 1, {}, ""},
      {with_all({"patch:out"}),
       2,
       {"offset:1", "counter:2", "backup:yes", "-dout", "chksum", "--wide", "--revert"},
       stop},
      {with_all({"patch:-"}),
       2,
       {"offset:1", "counter:2", "backup:yes", "-dout", "chksum", "--wide", "--revert"},
       ""},
      {{"patch:out", "bakup", "-n"}, 2, {"bakup"}, ""},
      // The validation's errors come first; a run refused for apply beside find names only
      // what it named before.
      {{"-m:text", "change:a", "bakup"}, 1, {"bakup"}, no_to},
      {{"apply:p", "find:x", "--revert", "-m:hex", "--wide"}, 1, {"--wide"}, alone},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.args), parse_outcome::proceed) << c.args[0];
    run_settings.source_files[0] = "a.exe";
    run_settings.source_files[1] = "b.exe";
    run_settings.source_count = c.sources;
    run_environment env;
    env.program_name = "NIBLO";
    const validation v = validate_settings(run_settings, env);
    const bool made = v.cmd.has_value();
    std::string notes;
    for (const std::string& n : c.named) notes += " * Note: argument '" + n + "' was ignored.\n";
    std::string named;
    for (const said& n : last_read.notes) named += n.text();
    for (const said& n : v.notes) named += n.text();
    const std::string line = c.args[0] + " ... " + c.args.back();
    EXPECT_EQ(named, notes) << line;
    EXPECT_EQ(v.stopped ? niblo_test::text_of(*v.stopped).out : "", c.out) << line;
    EXPECT_EQ(made, c.out.empty()) << line;
  }
}

}  // namespace
}  // namespace niblo
