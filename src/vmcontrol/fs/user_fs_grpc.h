// The gRPC side of the per-user file system, for the few files that need
// gRPC's headers: the client file system over one connection, and the
// conversions between protocol records and the agent's.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/paths/host_path.h"
#include "vmcontrol/files/fileops/filesystem.h"
#include "vmcontrol/proto/messages/fs.grpc.pb.h"

namespace vmcontrol::fs {

// Status NOT_FOUND, ALREADY_EXISTS and PERMISSION_DENIED become the
// agent's not-exist, exist and permission errors "remote <path>: <reason>";
// any other status stays "rpc error: code = <name> desc = <message>".
base::Status grpcToOSError(const std::string& path, const grpc::Status& status);

files::fileops::fileInfo infoFromProto(const rozazuz::FileInfo& info);
rozazuz::FileInfo protoFromInfo(const files::fileops::fileInfo& info);

// The file system of one request over the account's connection: paths are
// mapped to host paths and every call runs under ctx.
std::shared_ptr<files::fileops::fileSystem> NewFingerFS(base::Context ctx,
                                                        std::shared_ptr<rozazuz::FileSystemService::Stub> client,
                                                        platform::paths::HostPathMapper mapper);

}  // namespace vmcontrol::fs
