// POST and DELETE "/encrypt": register and withdraw a vaultcase's key.
#include "hxutil/json.h"
#include "ostrel/handlers.h"
#include "ostrel/util/keys.h"
#include "ostrel/vaultcase.h"

namespace ostrel {

AppErrorPtr enableEncryptionHandler(ResponseWriter&, Request& req, RouteParams&) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;

  SecretBytes key;
  {
    std::string keyBytes;
    hxutil::RecordTarget request("RequestObject");
    request.bytes("KeyBytes", keyBytes);
    hxutil::Error err = hxutil::ParseJsonObj(req, request);
    key = SecretBytes(keyBytes);
    wipeString(keyBytes);
    if (err) return hxutil::makeAppError(err, "Failed to parse request body: " + err.text(), 400);
  }
  // Only a key AES can use is taken: any other length would be accepted
  // here and then fail every read and write of the vaultcase.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return hxutil::makeAppError({}, "Failed to parse request body: invalid key length " + std::to_string(key.size()),
                                400);
  }
  setEncryptionKey(vcPath, key.bytes());
  return nullptr;
}

AppErrorPtr deleteEncryptionHandler(ResponseWriter&, Request& req, RouteParams&) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  removeEncryptionKey(vcPath);
  return nullptr;
}

}  // namespace ostrel
