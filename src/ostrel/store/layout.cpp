/*
 * Builds each vaultcase path by a clean join of the vaultcase path with the names in layout.h; a
 * context's siblings append their suffix to the context file's path.
 */
#include "ostrel/store/layout.h"

#include "hxutil/paths.h"

namespace ostrel {

std::string metadataDir(const std::string& vcPath) {
  return hxutil::joinPath({vcPath, metadataName});
}

std::string metadataTempDir(const std::string& vcPath) {
  return hxutil::joinPath({vcPath, kMetadataTempName});
}

std::string idFilePath(const std::string& vcPath) {
  return hxutil::joinPath({vcPath, metadataName, kIdFileName});
}

std::string contextFilePath(const std::string& vcPath, const std::string& context) {
  return hxutil::joinPath({vcPath, metadataName, context});
}

std::string rollbackFilePath(const std::string& vcPath, const std::string& context) {
  // The suffix is appended after the join, so context "a" gives <vcPath>/metadata2/a.rollback.
  return contextFilePath(vcPath, context) + kRollbackSuffix;
}

}  // namespace ostrel
