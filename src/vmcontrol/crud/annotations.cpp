#include <set>

#include "agentcore/util/errors.h"
#include "vmcontrol/crud/crud.h"

namespace vmcontrol::crud {

namespace {
base::Error missingID() { return agentcore::util::CodedErrorf("bad-payload", "an annotation ID is required"); }
}  // namespace

base::Status AnnotationsManager::Update(Annotations& a) {
  if (a.ID == 0) return base::fail(missingID());
  return manager_->Update(a);
}

base::Status AnnotationsManager::Delete(const Annotations& filter) {
  if (filter.ID == 0) return base::fail(missingID());
  Annotations byID;
  byID.ID = filter.ID;
  return manager_->Delete(byID);
}

base::Result<AnnotationStats> AnnotationsManager::Stats(const Annotations& filter,
                                                        std::vector<std::shared_ptr<Annotations>>& out) {
  TRY(manager_->Read(filter, out));
  std::set<std::string> users;
  for (const auto& a : out) users.insert(a->User);
  return AnnotationStats{static_cast<int64_t>(out.size()), static_cast<int64_t>(users.size())};
}

base::Result<AnnotationStats> AnnotationsManager::Stats(const Annotations& filter, Annotations& out) {
  TRY(manager_->Read(filter, out));
  return base::fail("Invalid type read from database");
}

bool AnnotationsManager::CheckPermission(const Annotations& record, const connection::Request& request) {
  const std::string& target = request.Type.Target;
  if (target == "read" || target == "stats") return true;
  auto session = request.Session();
  if (!session || !session->User) return false;
  if (target == "create") return session->CanManage() || record.User == session->User->ID;
  if (target != "update" && target != "delete") return false;
  if (record.ID == 0) return false;  // never compared with some other annotation
  Annotations filter;
  filter.ID = record.ID;
  Annotations stored;
  if (!manager_->Read(filter, stored)) return false;
  return session->CanManage() || stored.User == session->User->ID;
}

std::shared_ptr<AnnotationsManager> NewAnnotationsManager(std::shared_ptr<CrudManager> manager) {
  return std::make_shared<AnnotationsManager>(std::move(manager));
}

}  // namespace vmcontrol::crud
