#include "vmcontrol/files/fileops/errors.h"

#include "vmcontrol/util/errors.h"

namespace vmcontrol::fileops {
#define ZR_CODED_ERROR(fn, code, message)                                  \
  const base::Error& fn() {                                                \
    static const base::Error e = util::CodedError(code, base::Error(message)); \
    return e;                                                              \
  }

ZR_CODED_ERROR(ErrPathDNE, "path-dne", "path does not exist")
ZR_CODED_ERROR(ErrNotADirectory, "not-a-directory", "path does not refer to a directory")
ZR_CODED_ERROR(ErrIsDirectory, "is-directory", "path refers to a directory")
ZR_CODED_ERROR(ErrFileExists, "file-exists", "File already exists at destination")
ZR_CODED_ERROR(ErrDestReadOnly, "dest-read-only", "Cannot perform operation, destination read-only")
ZR_CODED_ERROR(ErrEmptyFileName, "empty-file-name", "File name cannot be empty")
ZR_CODED_ERROR(ErrInvalidFileName, "invalid-file-name", "File name contains invalid characters")

#undef ZR_CODED_ERROR

}  // namespace vmcontrol::fileops
