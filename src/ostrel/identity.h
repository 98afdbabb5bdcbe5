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
hxutil::Error writeVaultcaseID(VaultcaseHandle& vc, std::string_view id);

// Initialisation of a vaultcase: "metadata2" made (with the vaultcase
// directory and its parents when missing) and the identifier written.
enum class InitStep { None, Check, Create, WriteId };
struct InitResult {
  InitStep failedAt = InitStep::None;
  hxutil::Error err{};
  hxutil::Error ownerErr{};  // only logged: "metadata2" could not be re-owned
};
// Whatever stands at "metadata2" (a link included) counts as initialised:
// nothing is made. Each missing directory is made inside the one above it,
// held open, so a link swapped into the chain is never followed below the
// caller's own text; every new entry is forced to disk before the
// identifier is written.
InitResult initializeMetadata(VaultcaseHandle& vc, std::string_view id);

}  // namespace ostrel
