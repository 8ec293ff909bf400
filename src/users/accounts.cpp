/*
 * Keeps the connected accounts in a map guarded by a shared mutex: lookups and listings take the
 * lock shared, changes take it alone. Records go in and out as shared pointers, so a record a
 * caller holds outlives its removal, though its client may be closed by then. ClearUser and
 * RemoveUser take records out under the lock and close their clients after it. The free functions
 * turn records into JSON and back, build registry keys and screen listed entries.
 */
#include "users/accounts.h"

#include <mutex>

#include "agentcore/files/fileops/errors.h"
#include "base/text.h"

namespace users {

File checkedListing(File listed, bool idFromName) {
  const std::string& name = listed.Name;
  std::string why;
  // The length 2 is needed: without it the string_view would end at the NUL and only "/" would be
  // looked for.
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      (idFromName && name.empty()))
    why = base::quote(name) + ": " + agentcore::files::fileops::ErrInvalidFileName().text();
  else if (listed.ID.empty())
    why = base::quote(name) + ": listed without an ID";
  if (why.empty()) return listed;
  File refused;
  refused.Name = std::move(listed.Name);
  refused.Type = agentcore::files::kTypeUnknown;
  refused.Perm = 0600;
  refused.Error = std::move(why);
  return refused;
}

void closeClient(const std::shared_ptr<OAuthClient>& client) {
  // The two interfaces are unrelated, so this casts across the object; a null client, or one
  // without Close, gives null and nothing happens.
  if (auto* closable = dynamic_cast<ClosableClient*>(client.get())) (void)closable->Close();
}

base::json::Value json_encode(const User& u) {
  base::json::Value v = base::json::Value::object();
  v["id"] = u.ID;
  base::json::Value details = base::json::encode(u.Details);
  for (auto& [k, member] : details.items()) v[k] = member;
  return v;
}

base::Status json_decode(const base::json::Value& v, User& u) {
  if (!v.is_object()) return base::fail("json: cannot unmarshal " + base::json::kind_name(v) + " into value of type User");
  // An absent or null id leaves u.ID as it was; another type fails before the details are touched.
  if (const auto* id = base::json::find_ci(v, "id"); id && !id->is_null()) {
    if (!id->is_string()) return base::fail("json: cannot unmarshal " + base::json::kind_name(*id) + " into field id of type string");
    u.ID = id->get<std::string>();
  }
  return base::json::decode(v, u.Details);
}

namespace {
base::Error doesNotExist(const std::string& id) {
  return base::Error("client for the user id :" + id + " , does not exist");
}
}  // namespace

base::Status UserManager::AddUser(UserPtr user) {
  std::unique_lock lock(mu_);
  if (users_.contains(user->ID)) return base::fail("client for the user already exists");
  users_.emplace(user->ID, std::move(user));
  return {};
}

void UserManager::ClearUser() {
  std::map<std::string, UserPtr> old;
  {
    std::unique_lock lock(mu_);
    old.swap(users_);
  }
  for (auto& [id, user] : old) closeClient(user->Client);
}

std::vector<UserPtr> UserManager::GetAllUsers() {
  std::shared_lock lock(mu_);
  std::vector<UserPtr> all;
  all.reserve(users_.size());
  for (auto& [id, user] : users_) all.push_back(user);
  return all;
}

base::Result<UserPtr> UserManager::GetUser(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return base::fail(doesNotExist(id));
  return it->second;
}

void UserManager::RemoveUser(const std::string& id) {
  UserPtr removed;
  {
    std::unique_lock lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return;
    // Moved out of the map before the erase, so the record and its client live on past the lock.
    removed = std::move(it->second);
    users_.erase(it);
  }
  closeClient(removed->Client);
}

base::Status UserManager::UpdateUser(const std::string& id, UserPtr user) {
  std::unique_lock lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return base::fail(doesNotExist(id));
  it->second = std::move(user);
  return {};
}

std::shared_ptr<UserManager> NewUserManager() { return std::make_shared<UserManager>(); }

std::string OAuthAccountID(const UserDetails& details) { return details.AccountID + "-" + details.Provider; }

std::string SFTPAccountID(const std::string& user, const std::string& host, int64_t port) {
  return user + "@" + host + ":" + std::to_string(port);
}

}  // namespace users
