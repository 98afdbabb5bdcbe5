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

// Initialisation of a vaultcase: "metadata2" made whole, its identifier
// included (with the vaultcase directory and its parents when missing).
enum class InitStep { None, Check, Create, WriteId };
struct InitResult {
  InitStep failedAt = InitStep::None;
  hxutil::Error err{};
  hxutil::Error ownerErr{};  // only logged: "metadata2" could not be re-owned
};
// Whatever stands at "metadata2" (a link included) counts as initialised:
// nothing is made. Each missing directory is made inside the one above it,
// held open, so a link swapped into the chain is never followed below the
// caller's own text. "metadata2#new" is made in the held vaultcase
// directory, the identifier written and forced to disk in it, and it is
// renamed to "metadata2", which the handle then holds; the vaultcase
// directory and every new level are forced to disk before success. A
// failure before the rename removes what the init built; one left by a
// crash is removed by the next init, unless it holds anything the service
// never writes there, or is no directory (a link): that fails the init.
InitResult initializeMetadata(VaultcaseHandle& vc, std::string_view id);

}  // namespace ostrel
