// The search-and-replace engine: walks the first source, lists the matches it acts on
// (find) or writes the patched copy into the work file (change).
#pragma once

namespace niblo {

// Runs the walk with the files the plan opened; sets exit_status to 1 or 2 where the run
// ends so.
void run_engine();

}  // namespace niblo
