// The service names its metadata directory as the seam's protected directory
// when it starts. Unit tests that rely on the no-link policy without
// starting the service name it the same way, once per test binary:
//   const testsupport::ProtectedMetadataDir protectMetadata;
#pragma once

#include "hxutil/fs/fs.h"
#include "ostrel/store/layout.h"

namespace testsupport {

struct ProtectedMetadataDir {
  ProtectedMetadataDir() { hxutil::setProtectedDirName(ostrel::metadataName); }
};

}  // namespace testsupport
