/*
 * Keeps the table from drive type to operator factory and makes operators from it. Registration
 * takes the lock exclusively; creation shares it just long enough to copy a factory, then calls
 * the copy.
 */
#include <mutex>

#include "agentcore/files/fileops/fileoperator.h"
#include "agentcore/logger/logger.h"

namespace agentcore::files::fileops {

FileOperatorRegistry::FileOperatorRegistry(std::map<std::string, FileOperatorFactory> factories)
    : fileOperatorFactories_(std::move(factories)) {}

void FileOperatorRegistry::RegisterFileOperator(const std::string& driveType, FileOperatorFactory factory) {
  std::unique_lock lock(mu_);
  fileOperatorFactories_[driveType] = std::move(factory);
}

base::Result<FileOperatorPtr> FileOperatorRegistry::CreateFileOperator(const std::string& driveType,
                                                                       const base::json::Value& metadata) {
  // A copy stays valid if another thread replaces the entry meanwhile, and lets a slow factory run
  // without blocking registration.
  FileOperatorFactory factory;
  bool fallback = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = fileOperatorFactories_.find(driveType); it != fileOperatorFactories_.end()) {
      factory = it->second;
    } else if (auto native = fileOperatorFactories_.find("native"); native != fileOperatorFactories_.end()) {
      factory = native->second;
      fallback = true;
    }
  }
  auto& log = logger::GetLogger();
  if (fallback)
    log.Error("No fileoperator registered for drive type: {}: Using default native file operator to help in recovery",
              driveType);
  // Also true when the factory registered for the type is itself an empty function: that entry is
  // found, so "native" is not tried. Calling an empty std::function would throw.
  if (!factory) {
    log.Error("No fileoperator registered for drive type: {}: Using default native file operator to help in recovery",
              driveType);
    log.Error("No native fileoperator registered: Unable to recover");
    return base::fail("no fileoperator registered for drive type: " + driveType + ": Unable to recover");
  }
  FileOperatorPtr op = factory(metadata);
  // A factory may return null for metadata it can't use; this turns that into an error.
  if (!op) return base::fail("fileoperator for drive type " + driveType + " could not be made from the drive's metadata");
  return op;
}

}  // namespace agentcore::files::fileops
