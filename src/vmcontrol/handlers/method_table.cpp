/*
 * Turns the row table into a service's method list, its documentation and its dispatch. The
 * listings are built afresh from the constant rows on each call, and a request is matched to its
 * row by a linear search on the target.
 */
#include "vmcontrol/handlers/method_table.h"

#include <algorithm>

namespace vmcontrol::handlers {

std::vector<std::string> MethodTable::Methods() const {
  std::vector<std::string> names;
  names.reserve(rows_.size());
  for (const auto& row : rows_) names.push_back(row.Name);
  return names;
}

DocumentationMap MethodTable::Documentation() const {
  DocumentationMap docs;
  for (const auto& row : rows_)
    if (row.Samples) docs.emplace(row.Name, *row.Samples);
  return docs;
}

void MethodTable::Handle(const connection::Request& r) const {
  const std::string& target = r.Type.Target;
  if (target == "documentation" && documentation_ == DocumentationTarget::kAnswered) {
    r.Reply(Documentation());
    return;
  }
  auto row = std::ranges::find(rows_, target, &MethodRow::Name);
  // Testing Serve matters because calling an empty std::function would throw
  // std::bad_function_call.
  if (row == rows_.end() || !row->Serve) {
    r.Error(connection::BadRequestType(r.Type));
    return;
  }
  row->Serve(r);
}

}  // namespace vmcontrol::handlers
