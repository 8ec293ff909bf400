/*
 * Defines the file layer's shared error values through one macro, giving each its accessor, its
 * code and its message.
 */
#include "agentcore/files/fileops/errors.h"

#include "agentcore/util/errors.h"

namespace agentcore::files::fileops {
// The first string is the code by which callers recognise the error, so changing it affects them;
// the second is text for people.
ZR_DEFINE_CODED_ERROR(ErrPathDNE, "path-dne", "path does not exist")
ZR_DEFINE_CODED_ERROR(ErrNotADirectory, "not-a-directory", "path does not refer to a directory")
ZR_DEFINE_CODED_ERROR(ErrIsDirectory, "is-directory", "path refers to a directory")
ZR_DEFINE_CODED_ERROR(ErrFileExists, "file-exists", "File already exists at destination")
ZR_DEFINE_CODED_ERROR(ErrDestReadOnly, "dest-read-only", "Cannot perform operation, destination read-only")
ZR_DEFINE_CODED_ERROR(ErrEmptyFileName, "empty-file-name", "File name cannot be empty")
ZR_DEFINE_CODED_ERROR(ErrInvalidFileName, "invalid-file-name", "File name contains invalid characters")
ZR_DEFINE_CODED_ERROR(ErrInvalidPath, "invalid-path", "Path contains invalid characters")

}  // namespace agentcore::files::fileops
