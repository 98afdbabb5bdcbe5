// The identifier store: a vaultcase's identifier file, read and written.
#pragma once

#include <string>
#include <string_view>

#include "hxutil/status.h"

namespace ostrel {

class VaultcaseHandle;

// The identifier in <vcPath>/metadata2/id, Unicode white space trimmed from
// both ends. Errors of the read come back unchanged.
hxutil::Result<std::string> readVaultcaseID(VaultcaseHandle& vc);
// The identifier file whole, white space included.
hxutil::Result<std::string> readIdFile(VaultcaseHandle& vc);

// Replaces <vcPath>/metadata2/id whole with `id` (encrypted when a key
// applies): writes the temporary file, fsyncs it, renames it over "id" and
// fsyncs "metadata2". An existing file's mode and owner are kept; a new one
// gets 0600 and the service's owner. On failure "id" is untouched, or
// already replaced when only the final directory fsync failed, and the
// temporary file is gone. Errors come back unchanged.
hxutil::Error writeVaultcaseID(const std::string& vcPath, std::string_view id);

}  // namespace ostrel
