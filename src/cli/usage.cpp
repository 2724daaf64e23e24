/*
 * Holds the two help texts that cmdline.hpp declares: usage_text, which the help screen shows, and
 * additions_text, which --help prints after it.
 */
#include "cli/cmdline.hpp"

namespace niblo {

// The switches are listed without a prefix, and the reader takes either '-' or '/' in front of
// one. The header gives this text's size in bytes and its count of line feeds, 23, one at the end
// of each line including the blank one. Any edit to a character here changes those figures, so the
// header must be updated with it.
const char usage_text[] =
    "NIBLO zembrolator.\n"
    "Usage: NIBLO [COMMAND..] [-SWITCH..]\n"
    "commands:\n"
    "=========\n"
    " compare:[1-5]         compare two files.\n"
    " find:<val>            finding.\n"
    " change:<val>          change, replacement.\n"
    " to:<val>              will changed on ...\n"
    " offset:<hex>          Hex address.\n"
    " counter:<num>         counter.\n"
    " backup:[yes,no]       save backup copy.\n"
    " chksum:[normal,total] Fix check sum.\n"
    "switches:\n"
    "=========\n"
    " s<file>               Set source file.\n"
    " d<dir>                Set output file dir.\n"
    " m:[hex,text]          mode of programm work.\n"
    "\n"
    "Errorlevels returned by NIBLO are as follows:\n"
    "      0 - no errors\n"
    "      1 - error\n"
    "      2 - IBLO was not working\n"
    "      3 - unequal size of files, to compare(if been 'comare' command)\n";

// The usage text is the help screen's and stays as it is; --help names after it the
// switches and commands it leaves out, in its layout: a blank, the switch or command in 22
// columns, what it does.
const char additions_text[] =
    "Additions:\n"
    " --exact               letters match only themselves (find, change, compare).\n"
    " -n, --dry-run         change or apply: report the changes, write nothing.\n"
    " --wide                text values as UTF-16LE, as Windows programs keep them.\n"
    " ??, 7?, ?4            in a hex value: any byte or half; in to: the one found.\n"
    " expect:<n>            find, change: act on just n matches, or write nothing.\n"
    " -s<file> chksum       alone: fix the check sum of <file> in place.\n"
    " apply:<patch>         apply the patch file to the one source.\n"
    " patch:<file>          write the patch from source 1 to 2; patch:- to stdout.\n"
    " --revert              with apply: take the patch back.\n"
    " --resume              with apply: finish a patch applied in part.\n"
    " --rva                 apply, patch: addresses are RVAs of the PE image.\n"
    " -p                    wait for a key at the end (on a console).\n"
    " --json                report the run as JSON Lines, one object a line.\n"
    " --help                this text; -?, -h and help show the help screen.\n"
    " --version             name and version.\n";

}  // namespace niblo
