/*
 * Derives stable numeric IDs from text by hashing, indexes users by ID, and creates groups and
 * checks their names. A user's number comes from its ID and a group's from its name, so renaming a
 * group changes its number. NewGroup does not call ValidateGroupName; a caller that needs a valid
 * name has to check it separately.
 */
#include "agentcore/users/users.h"

#include "agentcore/util/crypto/crypto.h"
#include "agentcore/util/errors.h"

namespace agentcore::users {

namespace {
uint32_t low31(const base::Bytes& d) {
  // Needs at least four bytes, which a SHA-256 digest has. Bytes 01 02 03 84 give 0x84030201, and
  // the mask leaves 0x04030201, which also fits a signed 32-bit number.
  uint32_t v = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
               static_cast<uint32_t>(d[3]) << 24;
  return v & 0x7FFFFFFFu;
}
}  // namespace

uint32_t GetLinuxID(std::string_view text) {
  base::Bytes d = util::crypto::SHA256(text);
  uint32_t v = low31(d);
  while (v < 0x10000u) {
    // Hashes the previous digest, not the text, so each round gives a new candidate while the same
    // text still ends at the same number.
    d = util::crypto::SHA256(d);
    v = low31(d);
  }
  return v;
}

uint32_t UserInfo::UID() const { return GetLinuxID(ID); }
uint32_t Group::GID() const { return GetLinuxID(Name); }

std::map<std::string, UserInfo> GetMapFromSlice(const std::vector<UserInfo>& users) {
  std::map<std::string, UserInfo> out;
  for (const auto& u : users) out[u.ID] = u;
  return out;
}

base::Result<Group> NewGroup(std::string name) {
  TRY_ASSIGN(std::string id, util::crypto::RandomUUID());
  Group g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  return g;
}

ZR_DEFINE_CODED_ERROR(ErrGroupNameTooLong, "group-name-too-long", "Group name too long")
ZR_DEFINE_CODED_ERROR(ErrGroupNameInvalid, "group-name-invalid", "Group name invalid")
ZR_DEFINE_CODED_ERROR(ErrUserDNE, "user-dne", "specified user does not exist")

base::Status ValidateGroupName(std::string_view name) {
  // Tested before the characters, so a 33-byte name with a space in it reports too long, not
  // invalid.
  if (name.size() > 32) return base::fail(ErrGroupNameTooLong());
  // One or more of: ASCII letters, digits, "-", "_", ".".
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  // The loop below would accept an empty name, since it has no character to refuse.
  if (name.empty()) return base::fail(ErrGroupNameInvalid());
  for (char c : name)
    if (!allowed(c)) return base::fail(ErrGroupNameInvalid());
  return {};
}

}  // namespace agentcore::users
