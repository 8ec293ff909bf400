// The targets of one agent service as a table, a row per target: its name,
// the permission bits it needs, its payload record, its work and its
// response sample. The service's method list, its documentation and its
// dispatch all come from the rows, so adding a target is adding a row.
//
//   Method("list", perms::PermDrives, Value::array({drive}),
//          [this](const Request&) { return driveManager_->GetDrives(); }),
//   Method<DetachDriveParams>("detach", perms::PermDrives, Value::nil(),
//          [this](const Request& r, DetachDriveParams& p) -> base::Status { ... }),
//
// A row with a payload record answers as ExtractAndProceed does (bits,
// then decoding, then the work) and documents an empty record as its
// request sample; a row without one answers as CheckPermsAndProceed does
// and has no request sample. The work returns base::Result<T> (T is the
// reply) or base::Status (nil on success).
//
// Threading: a table is fixed once built; Handle runs concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"

namespace vmcontrol::handlers {

// A target's response sample; kUndocumented leaves the target out of the
// documentation (a nil sample documents it with no response).
using ResponseSample = std::optional<base::msgpack::Value>;
inline constexpr std::nullopt_t kUndocumented = std::nullopt;

struct MethodRow {
  std::string Name;
  // Answers the request exactly once; empty for a target that is listed
  // but answered as an unknown one.
  std::function<void(const connection::Request&)> Serve;
  std::optional<handlers::Documentation> Samples;  // none: not documented
};

// A row that is listed (and documented when response is given) but not
// served. Params is its payload record, void for none.
template <class Params = void>
MethodRow Unserved(std::string name, ResponseSample response) {
  MethodRow row{std::move(name), {}, std::nullopt};
  if (response) {
    base::msgpack::Value request;
    if constexpr (!std::is_void_v<Params>) request = Sample(Params{});
    row.Samples = handlers::Documentation{std::move(request), std::move(*response)};
  }
  return row;
}

// A served row. Without Params: the permission check, then work(request).
// With Params: the permission check, the payload decoded into a fresh
// Params, then work(request, params).
template <class Params = void, class Work>
MethodRow Method(std::string name, agentcore::permissions::Permission required, ResponseSample response, Work work) {
  MethodRow row = Unserved<Params>(std::move(name), std::move(response));
  if constexpr (std::is_void_v<Params>) {
    row.Serve = [required, work = std::move(work)](const connection::Request& r) {
      r.CheckPermsAndProceed(required, [&] { return work(r); });
    };
  } else {
    row.Serve = [required, work = std::move(work)](const connection::Request& r) {
      Params params;
      r.ExtractAndProceed(params, required, [&] { return work(r, params); });
    };
  }
  return row;
}

class MethodTable {
 public:
  // Whether the service answers "documentation" (to anyone, unlisted).
  enum class DocumentationTarget { kAnswered, kNotAnswered };

  explicit MethodTable(std::vector<MethodRow> rows,
                       DocumentationTarget documentation = DocumentationTarget::kAnswered)
      : rows_(std::move(rows)), documentation_(documentation) {}
  // The rows' work refers to the service that built them.
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // Every row's name, in row order.
  std::vector<std::string> Methods() const;
  // The samples of the documented rows.
  DocumentationMap Documentation() const;
  // Answers the request exactly once: the row named by its target, the
  // documentation for "documentation" when answered, else the
  // "unhandled-request-type" error.
  void Handle(const connection::Request& r) const;

 private:
  const std::vector<MethodRow> rows_;
  const DocumentationTarget documentation_;
};

}  // namespace vmcontrol::handlers
