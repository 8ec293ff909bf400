// Wire records of vault files, file keys and directories. Keys are written
// in declared order; a key missing on reading leaves the field at its zero
// value (an optional stays absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "morvane/types/timestamp.h"

namespace morvane::types {

struct FileInfo {
  std::string ID;
  std::string Name;
  std::string Owner;
  int64_t Chunks = 0;
  Timestamp Created;
  Timestamp Modified;
  std::string MimeType;
  int64_t Size = 0;        // plaintext bytes
  int64_t ChunkSize = 0;   // plaintext bytes per chunk
  std::optional<std::string> Description;
  std::optional<std::string> ProjectID;
  int64_t Flags = 0;
};
ZR_JSON_FIELDS(FileInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Owner, "owner"),
               ZR_FIELD(Chunks, "chunks"), ZR_FIELD(Created, "created"), ZR_FIELD(Modified, "modified"),
               ZR_FIELD(MimeType, "mimeType"), ZR_FIELD(Size, "size"), ZR_FIELD(ChunkSize, "chunkSize"),
               ZR_FIELD(Description, "description", base::json::kOmitEmpty),
               ZR_FIELD(ProjectID, "project", base::json::kOmitEmpty), ZR_FIELD(Flags, "flags"))

// The body of CreateFile.
struct NewFileSpec {
  std::string Name;
  std::string MimeType;
  int64_t Size = 0;
  std::string Description;
  Timestamp Modified;
  std::string ProjectID;
};
ZR_JSON_FIELDS(NewFileSpec, ZR_FIELD(Name, "name"), ZR_FIELD(MimeType, "mimeType"), ZR_FIELD(Size, "size"),
               ZR_FIELD(Description, "description", base::json::kOmitEmpty), ZR_FIELD(Modified, "modified"),
               ZR_FIELD(ProjectID, "project", base::json::kOmitEmpty))

// The kind of a file key's owner; the client itself sends "User".
using FileKeyOwnerType = std::string;

// The body of AddFileKey.
struct NewFileKey {
  FileKeyOwnerType OwnerType;
  std::string OwnerID;
  std::string Key;  // the wrapped key, standard padded base64
  std::optional<int64_t> Expires;
  int64_t Flags = 0;
};
ZR_JSON_FIELDS(NewFileKey, ZR_FIELD(OwnerType, "ownerType"), ZR_FIELD(OwnerID, "owner"), ZR_FIELD(Key, "key"),
               ZR_FIELD(Expires, "expires", base::json::kOmitEmpty), ZR_FIELD(Flags, "flags", base::json::kOmitEmpty))

struct FileKey {
  std::string ID;
  FileKeyOwnerType OwnerType;
  std::string OwnerID;
  std::string FileID;
  std::string Key;
  Timestamp Added;
  std::string AddedBy;
};
ZR_JSON_FIELDS(FileKey, ZR_FIELD(ID, "id"), ZR_FIELD(OwnerType, "keyType"), ZR_FIELD(OwnerID, "owner"),
               ZR_FIELD(FileID, "file"), ZR_FIELD(Key, "key"), ZR_FIELD(Added, "added"),
               ZR_FIELD(AddedBy, "addedBy"))

struct DirectoryEntry {
  std::string Type;  // "File" for a file
  std::string ID;
  Timestamp Changed;
  std::optional<int64_t> Size;
  std::string Owner;
  Timestamp CreatedOn;
  Timestamp ModifiedOn;
  std::string MimeType;
  std::string ProjectID;
  int64_t Keys = 0;
};
ZR_JSON_FIELDS(DirectoryEntry, ZR_FIELD(Type, "type"), ZR_FIELD(ID, "id"), ZR_FIELD(Changed, "changed"),
               ZR_FIELD(Size, "size"), ZR_FIELD(Owner, "owner"), ZR_FIELD(CreatedOn, "createdOn"),
               ZR_FIELD(ModifiedOn, "modifiedOn"), ZR_FIELD(MimeType, "mimeType"), ZR_FIELD(ProjectID, "project"),
               ZR_FIELD(Keys, "keys"))

struct Directory {
  std::string ID;
  std::string Owner;
  bool IsGroupDir = false;
  std::map<std::string, DirectoryEntry> Entries;
  std::string ProjectID;
  bool RequiresStreaming = false;
};
ZR_JSON_FIELDS(Directory, ZR_FIELD(ID, "id"), ZR_FIELD(Owner, "owner"), ZR_FIELD(IsGroupDir, "isGroupDir"),
               ZR_FIELD(Entries, "entries"), ZR_FIELD(ProjectID, "project"),
               ZR_FIELD(RequiresStreaming, "requiresStreaming"))

}  // namespace morvane::types
