// Application versions {major, minor, patch, release tag}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"

namespace launcher::catalogue {

struct IVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Release;  // empty: no release tag

  // Negative when this version is below other, positive when above, 0 when
  // equal. A tagged version is below the same numbers without a tag, and
  // tags are never compared: two tagged versions with equal numbers are
  // each below the other. This is not an ordering; never sort with it.
  int64_t Compare(const IVersion& other) const;

  // A new version read from "MAJ.MIN.PAT-TAG" (the tag ends at the first
  // white space); any other text, "1.2.3" included, gives the zero version.
  // The receiver is not changed.
  IVersion UnmarshalText(std::string_view text) const;

  // The fields in braces as the log prints them: "{1 2 3 beta}", "{1 2 3 }".
  std::string String() const;

  bool operator==(const IVersion&) const = default;
};
ZR_JSON_FIELDS(IVersion, ZR_FIELD(Major, "maj"), ZR_FIELD(Minor, "min"), ZR_FIELD(Patch, "pat"),
               ZR_FIELD(Release, "rel", base::json::kOmitEmpty))

// An installed bundle's version with its build and install times (UNIX
// seconds, 0 when unknown). In JSON the version's keys stand in the same
// object, then "built" and "installed", each left out when 0.
struct InstalledVersion : IVersion {
  int64_t Built = 0;
  int64_t Installed = 0;

  bool operator==(const InstalledVersion&) const = default;
};
base::json::Value json_encode(const InstalledVersion& v);
base::Status json_decode(const base::json::Value& j, InstalledVersion& out);

}  // namespace launcher::catalogue
