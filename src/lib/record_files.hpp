#pragma once
// The module files in the data folder, handed down to the settings files below the
// modules: those whose record is an object with the members its module's record names
// (for the start-up check), and the others (so backups know every module file's name).

namespace bnk::lib {

// Registers every module's file; start_backend runs it before the check. Calling it
// again changes nothing.
void register_record_files();

}  // namespace bnk::lib
