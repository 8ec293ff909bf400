// The vault steps around an uploaded file's chunks that every uploader
// shares: the file's description, its key wrapped for the uploading user,
// and its entry in a vault directory under a name made unique by a tag.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "morvane/options.h"
#include "morvane/types/files.h"

namespace morvane {
class Client;
}

namespace agentcore::files::fileops {

// n bytes from a secure random source, or its failure.
using RandomSource = std::function<base::Result<base::Bytes>(size_t n)>;

// OpenSSL's generator.
RandomSource SecureRandom();

// "%" followed by the URL-safe, unpadded base64 of 6 random bytes (8
// characters); random defaults to SecureRandom.
base::Result<std::string> GenerateFileTag(const RandomSource& random = {});

// What the vault is told of a new file; its modification time to the second.
morvane::types::NewFileSpec NewVaultFileSpec(const std::string& name, const std::string& mimeType, int64_t size,
                                             std::chrono::system_clock::time_point modified,
                                             const std::string& project);

// Wraps the file's key for the user of publicKeyDER, then adds the file to
// the directory parentID as "<name><tag>". The error says which step failed.
base::Status AddVaultFileEntry(const base::Context& ctx, morvane::Client& client, const morvane::RequestOpts& opts,
                               const morvane::types::FileInfo& file, const base::Bytes& key,
                               const base::Bytes& publicKeyDER, const std::string& parentID, const std::string& name,
                               const RandomSource& random = {});

}  // namespace agentcore::files::fileops
