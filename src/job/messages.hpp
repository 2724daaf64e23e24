// Every text the program prints about its run, in one place. A `%s` stands for an argument
// (see `fill`); nothing else in a text is a directive.
//
// A text marked `kept` is documented output that people and scripts read: its spelling, its
// spaces and its line breaks stay byte for byte, the old spellings ("PROGRAMM", "ghange",
// "ERROr!") included. A text marked `ours` is documented nowhere but here and may be worded
// better, as long as the tests that pin it move along.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace niblo {

enum class wording { kept, ours };

struct message {
  const char* text;
  wording words;
};

// The text with each `%s` replaced by the next argument, in order.
std::string fill(const message& m, std::initializer_list<std::string_view> args = {});
std::string fill(const message& m, const std::vector<std::string>& args);

namespace msg {

// ---- the command line -------------------------------------------------------------------
inline constexpr message no_source{" * %s was not find input file specified.\n", wording::kept};
inline constexpr message no_second_source{
    " * %s can not but find second-input file specified, to make a comparison.\n", wording::kept};
inline constexpr message mode_needed{
    " * Please, shall be only one of two MODE parameter(text or hex).\n", wording::kept};
inline constexpr message change_without_to{
    " * Error: Program has 'CHANGE' value, but has not 'TO' value.\n", wording::kept};
inline constexpr message no_work_value{
    " * %s was having error(variable work_val is NULL)(command ghange or find)", wording::kept};
// The two that the system error report follows (": ", the path given with -s, ": " and
// the system's reason).
inline constexpr message bad_source{" * Input file specified, was not correct", wording::kept};
inline constexpr message too_many_sources{" * Too many parameters '-S'", wording::kept};
inline constexpr message value_empty{" * Error: value of '%s' is empty.\n", wording::kept};
inline constexpr message value_too_long{" * Error: value of '%s' is longer than 79 bytes.\n",
                                        wording::kept};
inline constexpr message number_out_of_range{" * Error: number '%s' is out of range.\n",
                                             wording::kept};
inline constexpr message not_hex{" * Error: '%s' is not a hex value.\n", wording::kept};
inline constexpr message not_utf8{" * Error: '%s' is not UTF-8 text.\n", wording::kept};
inline constexpr message wildcard_beyond_search{
    " * Error: '%s' keeps a byte that the search value does not have.\n", wording::kept};
// A run that writes and was told of an argument it passed over.
inline constexpr message writing_run_stops{
    " * Error: a run that writes stops at an argument it does not understand.\n", wording::kept};
// Notes on the standard error stream; standard output and the status stay as they were.
inline constexpr message ignored_argument{" * Note: argument '%s' was ignored.\n", wording::kept};
inline constexpr message no_digit{" * Note: argument '%s' holds no digit; read as 0.\n",
                                  wording::kept};

// ---- every error that stops the run -----------------------------------------------------
inline constexpr message terminate{" * PROGRAMM TERMINATE.\n", wording::kept};
// Followed by the system error report of the file named.
inline constexpr message error_lead{" * ERROR", wording::kept};
inline constexpr message error_colon_lead{" * ERROR:", wording::kept};

// ---- the files ----------------------------------------------------------------------------
// The system error report follows (": ", the path given with -d, ": " and the reason).
inline constexpr message bad_out_dir{" * Output directory specified, was not correct",
                                     wording::kept};
inline constexpr message no_safe_directory{" * ERROR: no safe directory for the work file.\n",
                                           wording::kept};
inline constexpr message no_temp_name{"Unable to create temp file name.\n", wording::kept};
inline constexpr message backup_saved{"Backup copy was saved at %s\n", wording::kept};
inline constexpr message cannot_create{"QuickCopy:Cannot create destination file  %s\n",
                                       wording::kept};
inline constexpr message write_error{"QuickCopy:Write error on destination file. - %s\n",
                                     wording::kept};
// Said before the source is written over in place, so that a run killed meanwhile has
// told where its complete result is.
inline constexpr message writing_over{
    " * Note: writing over %s in place; the complete result is kept at %s until it ends.\n",
    wording::kept};
inline constexpr message result_saved{"Result was saved at %s\n", wording::kept};
// After the result of a change or apply that wrote what a PE image's signature covers: the
// source as typed.
inline constexpr message signature_broken{
    " * Note: %s carried a signature that this change breaks.\n", wording::kept};
inline constexpr message result_kept{" * ERROR: result kept at %s\n", wording::kept};
inline constexpr message source_changed{" * ERROR: source changed during the run\n", wording::kept};

// ---- the search ---------------------------------------------------------------------------
// A change's progress line for each match it acts on, written over by the next one: "%20s
// [%#4.6X]" with "hex address" and the position; the "0X" counts towards the precision's
// six digits, so four remain.
inline constexpr message progress_line{"         hex address [0X%s]\r", wording::kept};
inline constexpr message change_summary{"\n%s => %s\n", wording::kept};
inline constexpr message last_change{"Last changes at the offset [0x%s]\n", wording::kept};
inline constexpr message nothing_acted{
    "\r                                                                \rCan`t work.\n",
    wording::kept};
inline constexpr message dry_run_done{"Dry run: nothing was written.\n", wording::kept};
// expect:N where the run acted on another number of matches: the number, then N.
inline constexpr message expect_missed{" * Error: %s matches where %s were expected.\n",
                                       wording::kept};

// ---- the checksum repair ----------------------------------------------------------------
inline constexpr message fix_chsum{"Fix chsum. ", wording::kept};
inline constexpr message chsum_cannot_read{" * ERROr!", wording::kept};
inline constexpr message not_dos{" * ERROR: Incorrect DOS File.", wording::kept};
inline constexpr message not_pe{" * ERROR: Incorrect PE File.", wording::kept};
inline constexpr message no_memory{" * ERROR: Not enough memory.", wording::kept};
inline constexpr message no_pe_image{" * ERROR: No PE image found.", wording::kept};
inline constexpr message chsum_fixed{
    "\r                                                                         \r"
    "Fix check sum success.\n",
    wording::kept};

// ---- patch files -----------------------------------------------------------------------
inline constexpr message patch_alone{
    " * Error: apply and patch stand alone; find, change and compare cannot join them.\n",
    wording::kept};
inline constexpr message apply_one_source{" * Error: apply takes one source file.\n",
                                          wording::kept};
// The system error report follows (": ", the patch file's path, ": " and the reason).
inline constexpr message bad_patch{" * Patch file specified, was not correct", wording::kept};
inline constexpr message patch_not_edit{" * Error: patch line %s is not an edit: '%s'.\n",
                                        wording::kept};
inline constexpr message patch_no_section{" * Error: patch has no section for '%s'.\n",
                                          wording::kept};
inline constexpr message patch_no_edit{" * Error: patch has no edit.\n", wording::kept};
inline constexpr message patch_address_again{" * Error: patch line %s edits address %s again.\n",
                                             wording::kept};
inline constexpr message no_pe_for_rva{" * Error: '%s' holds no PE image for --rva.\n",
                                       wording::kept};
inline constexpr message address_in_no_section{" * Error: address %s lies in no section.\n",
                                               wording::kept};
inline constexpr message address_beyond_end{
    " * Error: address %s lies beyond the end of the file.\n", wording::kept};
// An RVA patch can lead two addresses to one byte of the file: the first two lines of the
// patch that edit it (of several such bytes, the one whose second line comes first), and
// its file offset.
inline constexpr message patch_lines_one_offset{
    " * Error: patch lines %s and %s edit one file offset %s.\n", wording::kept};
inline constexpr message patch_applied_already{"Patch is applied already.\n", wording::kept};
inline constexpr message patch_taken_back_already{"Patch is taken back already.\n", wording::kept};
inline constexpr message patch_mismatch{" * Mismatch at %s: found %s, expected %s.\n",
                                        wording::kept};
// "%20s [%#4.6X] %02x => %02x": the progress line's address, the byte found and the one
// written.
inline constexpr message patch_edit_done{"         hex address [0X%s] %s => %s\n", wording::kept};
// --resume: before the count line, the edits passed over because their byte held its new
// value already.
inline constexpr message patch_held_new{"%s bytes held their new value already.\n",
                                        wording::kept};
// Without --resume, after the mismatch lines of a patch applied in part: the bytes that
// hold their new value, of the patch's edits.
inline constexpr message patch_in_part{
    " * The patch is applied in part (%s of %s bytes); --resume finishes it.\n", wording::kept};
inline constexpr message bytes_patched{"\n%s bytes patched.\n", wording::kept};
inline constexpr message patch_out_refused{" * Error: a patch cannot be written to '%s'.\n",
                                           wording::kept};
inline constexpr message patch_sizes_differ{" * Error: a patch needs two files of one size.\n",
                                            wording::kept};
inline constexpr message offset_in_no_section{" * Error: offset %s lies in no section.\n",
                                              wording::kept};
inline constexpr message no_difference{"No difference: no patch was written.\n", wording::kept};
inline constexpr message patch_saved{"Patch of %s bytes was saved at %s\n", wording::kept};
inline constexpr message patch_would_be_saved{"Patch of %s bytes would be saved at %s\n",
                                              wording::kept};
// DIF, IPS and BPS patches.
inline constexpr message rva_for_1337_only{" * Error: --rva holds for .1337 patches only.\n",
                                           wording::kept};
inline constexpr message ips_no_revert{" * Error: an IPS patch cannot be taken back.\n",
                                       wording::kept};
inline constexpr message bps_no_revert{" * Error: a BPS patch cannot be taken back.\n",
                                       wording::kept};
inline constexpr message ips_too_large{" * Error: IPS holds files below 16 MiB.\n", wording::kept};
inline constexpr message patch_damaged{" * Error: the patch file is damaged.\n", wording::kept};
// The CRC-32 the patch gives for its source, and the source's own: 8 uppercase hex digits.
inline constexpr message patch_for_another_file{
    " * Error: the patch was made for another file (CRC32 %s, this file's %s).\n", wording::kept};
// What an applied IPS did: its records (run-length ones included) and the result's size.
inline constexpr message ips_records_written{"%s records written; the result holds %s bytes.\n",
                                             wording::kept};
// What an applied BPS made: the result's size and CRC-32 (8 uppercase hex digits).
inline constexpr message bps_result_made{"Result of %s bytes made; its CRC32 %s is the patch's.\n",
                                         wording::kept};
// The head of a DIF that patch writes, with the first source's file name.
inline constexpr message dif_head{"This difference file was created by NIBLO\n\n%s\n",
                                  wording::kept};

// ---- the end of the run -----------------------------------------------------------------
inline constexpr message press_any_key{"Press any key to continue...", wording::kept};
inline constexpr message press_any_key_erase{"\r                                    \r",
                                             wording::kept};
inline constexpr message version{"%s %s\n", wording::kept};
inline constexpr message output_lost{" * ERROR: standard output: %s\n", wording::ours};
inline constexpr message output_lost_result_saved{
    " * ERROR: standard output: %s; result was saved at %s\n", wording::ours};
// What ended the run when nothing else could say it (the memory ran out).
inline constexpr message unexpected_end{" * ERROR: %s\n", wording::ours};
// The system error report: what failed, and the system's reason.
inline constexpr message system_error{"%s: %s\n", wording::kept};
// The same about a file the text does not name: what failed, the path, the reason.
inline constexpr message system_error_about{"%s: %s: %s\n", wording::kept};
// The reason given for a -s beyond the second, where the system has none to give.
inline constexpr message too_many_sources_why{"too many source files", wording::kept};

}  // namespace msg
}  // namespace niblo
