// Moving an entry to another file system, where a rename cannot.
//
// The entry is copied beside the destination under a hidden temporary
// name (a folder with everything below it; files with their content, mode,
// times, owner where the agent may set it, and extended attributes, the
// simulated security descriptor and attributes among them; symbolic links
// as links), renamed into place, and only then is the source removed. A
// failure before the rename removes the copy and leaves the source as it
// was. Links are never followed, so the copy reads nothing outside the
// moved entry.
#pragma once

#include <string>

#include "base/error.h"

namespace vmcontrol::files::fileops {

// from and to are host paths whose folders were checked to lie inside
// their drives; shownFrom and shownTo are the same paths as the agent names
// them, for the errors. An entry that is neither a file, a folder nor a
// link fails the move; an existing entry at to is never replaced. When the
// source cannot be removed after the copy is in place, the error says so
// and both stay.
base::Status MoveAcrossFileSystems(const std::string& from, const std::string& to, const std::string& shownFrom,
                                   const std::string& shownTo);

}  // namespace vmcontrol::files::fileops
