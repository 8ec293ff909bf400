/*
 * Handles the vault records that go with an uploaded file. NewVaultFileSpec describes the file;
 * AddVaultFileEntry then needs the vault's FileInfo for it, stores the file key for its owner and
 * lists the file in a directory under a tagged name. Each step returns at the first failure, and
 * earlier steps are not undone.
 */
#include "agentcore/files/fileops/vault_entry.h"

#include "agentcore/logger/logger.h"
#include "morvane/client.h"

namespace agentcore::files::fileops {

RandomSource SecureRandom() {
  return [](size_t n) { return base::random_bytes(n); };
}

base::Result<std::string> GenerateFileTag(const RandomSource& random) {
  auto raw = random ? random(6) : base::random_bytes(6);
  if (!raw) return base::fail(raw.error());
  // The size matters for the tag's form: 6 bytes are 48 bits, exactly 8 base64 characters with no
  // padding.
  if (raw->size() != 6) return base::fail("random source gave " + std::to_string(raw->size()) + " bytes, not 6");
  return "%" + base::base64url_encode(*raw);
}

morvane::types::NewFileSpec NewVaultFileSpec(const std::string& name, const std::string& mimeType, int64_t size,
                                             std::chrono::system_clock::time_point modified,
                                             const std::string& project) {
  morvane::types::NewFileSpec spec;
  spec.Name = name;
  spec.MimeType = mimeType;
  spec.Size = size;
  // floor rounds towards the past even before 1970: half a second before the epoch becomes -1, not
  // 0.
  spec.Modified = morvane::types::Timestamp::FromTime(std::chrono::floor<std::chrono::seconds>(modified));
  spec.ProjectID = project;
  return spec;
}

base::Status AddVaultFileEntry(const base::Context& ctx, morvane::Client& client, const morvane::RequestOpts& opts,
                               const morvane::types::FileInfo& file, const base::Bytes& key,
                               const base::Bytes& publicKeyDER, const std::string& parentID, const std::string& name,
                               const RandomSource& random) {
  // Parsing comes first so that a bad key fails before anything is sent.
  auto pub = morvane::types::RSAPublicFromDER(publicKeyDER);
  if (!pub) return base::fail(base::Error::wrap("failed to parse public key", pub.error()));
  morvane::AddUserFileKeyOpts keyOpts;
  keyOpts.RequestOpts = opts;
  keyOpts.FileID = file.ID;
  // The key is stored for the file's owner, so publicKeyDER must be that user's key.
  keyOpts.UserID = file.Owner;
  keyOpts.Key = key;
  keyOpts.PublicKey = *pub;
  // The key precedes the directory entry, so a failure here leaves no entry for a file whose key
  // was not stored.
  if (auto added = client.AddUserFileKeyContext(ctx, keyOpts); !added)
    return base::fail(base::Error::wrap("failed to upload key", added.error()));
  auto tag = GenerateFileTag(random);
  if (!tag) return base::fail(base::Error::wrap("failed to generate file tag", tag.error()));
  morvane::AddDirectoryEntryOpts entry;
  entry.RequestOpts = opts;
  entry.DirectoryID = parentID;
  // "report.txt" becomes "report.txt%" plus 8 characters, 19 in all.
  entry.EntryName = name + *tag;
  entry.TargetType = "File";
  entry.TargetID = file.ID;
  auto added = client.AddDirectoryEntryContext(ctx, entry);
  logger::GetLogger().Info("Uploaded file params DirectoryID:{} ,EntryName:{} ,TargetType:{} ,TargetID:{}",
                           entry.DirectoryID, entry.EntryName, entry.TargetType, entry.TargetID);
  if (!added) return base::fail(base::Error::wrap("failed to add directory entry", added.error()));
  return {};
}

}  // namespace agentcore::files::fileops
