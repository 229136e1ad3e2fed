#pragma once
// The module files whose record is an object, each with the members its module's record
// names, handed down to the start-up check of the files (which sits below the modules).

namespace bnk::lib {

// Registers every module's file; start_backend runs it before the check. Calling it
// again changes nothing.
void register_record_files();

}  // namespace bnk::lib
