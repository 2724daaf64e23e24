#include "cli/cmdline.hpp"

namespace niblo {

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

}  // namespace niblo
