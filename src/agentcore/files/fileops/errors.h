// The coded errors of the file layer. Each is one immutable value printing
// "[code]: message"; callers recognise them by code.
#pragma once

#include "base/error.h"

namespace agentcore::files::fileops {

const base::Error& ErrPathDNE();          // "path-dne"
const base::Error& ErrNotADirectory();    // "not-a-directory"
const base::Error& ErrIsDirectory();      // "is-directory"
const base::Error& ErrFileExists();       // "file-exists"
const base::Error& ErrDestReadOnly();     // "dest-read-only"
const base::Error& ErrEmptyFileName();    // "empty-file-name"
const base::Error& ErrInvalidFileName();  // "invalid-file-name"
// A request's path or name holds a NUL byte, which would end it early at
// the system call.
const base::Error& ErrInvalidPath();  // "invalid-path"

}  // namespace agentcore::files::fileops
