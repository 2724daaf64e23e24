// The argument grammar: which words set which slots and values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmdline.hpp"
#include "job/settings.hpp"

namespace niblo {
namespace {

run_settings_t run_settings;

parse_outcome parse(std::vector<std::string> args) {
  run_settings = run_settings_t{};
  run_settings.program_name = "NIBLO";
  attribute_resets resets;
  std::vector<char*> argv;
  std::string self = "niblo";
  argv.push_back(self.data());
  for (auto& a : args) argv.push_back(a.data());
  return read_arguments(static_cast<int>(argv.size()), argv.data(), run_settings, resets);
}

struct slot_case {
  std::vector<std::string> args;
  int slot;
  int value;
};

TEST(Grammar, Slots) {
  const std::vector<slot_case> cases = {
      {{"-m:HEX"}, slot_hex, 1},          {{"-m:text"}, slot_text, 1},
      {{"-m:xyz"}, slot_text, 1},         {{"-m:"}, slot_text, 1},
      {{"-mhex"}, slot_hex, 0},           {{"-mhex"}, slot_text, 0},
      {{"compare"}, slot_compare, 1},     {{"COMPARE:4"}, slot_compare, 4},
      {{"compare:"}, slot_compare, 0},    {{"compare:x"}, slot_compare, 0},
      {{"compare:9"}, slot_compare, 9},   {{"compare", "compare:x"}, slot_compare, 0},
      {{"compare:-3"}, slot_compare, 3},  {{"backup"}, slot_backup, 1},
      {{"backup:yes"}, slot_backup, 2},   {{"backup:YES"}, slot_backup, 2},
      {{"backup:no"}, slot_backup, 0},    {{"backups"}, slot_backup, 0},
      {{"backup", "backup:no"}, slot_backup, 1},
      {{"chksum"}, slot_chksum, 1},       {{"chksum:normal"}, slot_chksum, 1},
      {{"chksum:TOTAL"}, slot_chksum, 2}, {{"chksum:x"}, slot_chksum, 0},
      {{"chksumx"}, slot_chksum, 0},      {{"counter"}, slot_counter, 0},
      {{"counter:"}, slot_counter, 1},    {{"find"}, slot_find, 2},
      {{"find:"}, slot_find, 1},          {{"change"}, slot_change, 2},
      {{"to"}, slot_to, 0},               {{"tofu:x"}, slot_to, 1},
      {{"offset"}, slot_offset, 0},       {{"offset:5"}, slot_offset, 1},
      {{"finder:q"}, slot_find, 1},       {{"fin:q"}, slot_find, 0},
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

TEST(Grammar, HelpRequests) {
  for (const char* a : {"-?", "/h", "-Help", "?", "h", "hello", "Hx", "--help"})
    EXPECT_EQ(parse({"find:x", a, "-m:hex"}), parse_outcome::help) << a;
  EXPECT_EQ(parse({"--version"}), parse_outcome::version);
}

TEST(Grammar, ExactAndDryRunSwitches) {
  struct switch_case {
    std::vector<std::string> args;
    bool exact;
    bool dry_run;
  };
  const std::vector<switch_case> cases = {
      {{"--exact"}, true, false},  {{"-n"}, false, true},       {{"-N"}, false, true},
      {{"/n"}, false, true},       {{"--dry-run"}, false, true}, {{"--EXACT"}, false, false},
      {{"--exactly"}, false, false}, {{"-nx"}, false, false},     {{"--dry"}, false, false},
      {{"-n", "--exact"}, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(parse(c.args), parse_outcome::proceed) << c.args[0];
    EXPECT_EQ(run_settings.exact, c.exact) << c.args[0];
    EXPECT_EQ(run_settings.dry_run, c.dry_run) << c.args[0];
  }
}

// The job a checked record makes: wildcard bytes, the checksum-only run.
std::optional<run_job> job_of(std::vector<std::string> args) {
  if (parse(std::move(args)) != parse_outcome::proceed) return std::nullopt;
  run_settings.source_files[0] = "app.exe";
  run_settings.source_count = 1;
  return validate_settings(run_settings);
}

TEST(Validation, WildcardBytesAreFlaggedInTheValuesTheyStandIn) {
  const auto job = job_of({"-m:hex", "change:74??8B", "to:eb??"});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->work_val, (std::vector<unsigned char>{0x74, 0x00, 0x8B}));
  EXPECT_EQ(job->work_wild, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(job->change_wild, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(job->to_bytes, (std::vector<unsigned char>{0xEB, 0x00}));
  EXPECT_EQ(job->to_wild, (std::vector<bool>{false, true}));
  // Without a wildcard the flags stay empty; in text mode ? is a character.
  const auto plain = job_of({"-m:hex", "find:0x7403"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->work_wild.empty());
  const auto text = job_of({"-m:text", "find:a??"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->work_val, (std::vector<unsigned char>{'a', '?', '?'}));
  EXPECT_TRUE(text->work_wild.empty());
  // A find value shorter than the block keeps its flags at the length of the block.
  const auto raw = job_of({"-m:hex", "find", "change:??41", "to:00"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->block_len, 1u);
  EXPECT_EQ(raw->work_wild, (std::vector<bool>{true}));
}

TEST(Validation, AToValueKeepsOnlyBytesTheSearchValueHas) {
  EXPECT_TRUE(job_of({"-m:hex", "change:7400", "to:????"}));
  EXPECT_TRUE(job_of({"-m:hex", "change:7400", "to:????eb"}));
  EXPECT_FALSE(job_of({"-m:hex", "change:7400", "to:??????"}));
  EXPECT_FALSE(job_of({"-m:hex", "change:74", "to:00??"}));
  EXPECT_FALSE(job_of({"-m:hex", "change", "offset:0", "to:??"}));
  // The search value is find's when find is given.
  EXPECT_TRUE(job_of({"-m:hex", "find:747474", "change:74", "to:????"}));
}

TEST(Validation, ChksumWithNothingToSearchIsAChecksumOnlyRunWithoutAMode) {
  struct mode_case {
    std::vector<std::string> args;
    bool valid;
    run_mode mode;
  };
  const std::vector<mode_case> cases = {
      {{"chksum"}, true, run_mode::checksum_only},
      {{"chksum:total", "-m:hex"}, true, run_mode::checksum_only},
      {{"chksum", "-m:hex", "-m:text"}, true, run_mode::checksum_only},
      {{"chksum", "counter:3", "backup"}, true, run_mode::checksum_only},
      {{"chksum", "compare:0", "-m:text"}, true, run_mode::checksum_only},
      {{"chksum", "offset:0", "-m:hex"}, true, run_mode::count_only},
      {{"chksum", "offset:0"}, false, run_mode::count_only},
      {{"chksum", "find:4d5a", "-m:hex"}, true, run_mode::find},
      {{"chksum:x", "-m:hex"}, true, run_mode::count_only},
      {{"offset:0"}, false, run_mode::count_only},
  };
  for (const auto& c : cases) {
    const auto job = job_of(c.args);
    ASSERT_EQ(job.has_value(), c.valid) << c.args[0] << " " << c.args.size();
    if (job) {
      EXPECT_EQ(job->mode, c.mode) << c.args[0] << " " << c.args.size();
    }
  }
}

}  // namespace
}  // namespace niblo
