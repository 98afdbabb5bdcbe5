// POST and DELETE "/encrypt": register and withdraw a vaultcase's key.
//
// The key's text passes through the request body, the parsed JSON value and
// the decoded bytes; each of them is wiped before it is freed, whether the
// key is taken or refused.

#include <string>

#include "hxutil/json/value.h"
#include "hxutil/wipe.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/encryption/keys.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {
namespace {

// Wipes a string when the scope ends, however it ends.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { hxutil::wipeString(s); }
};

// Overwrites every string in a parsed document (member names stay: they
// cannot be changed in place, and they are not the key).
void wipeJson(hxutil::OrderedJson& v) {
  if (v.is_string()) {
    hxutil::wipeString(v.get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) wipeJson(child);
  }
}

struct WipeJsonOnExit {
  hxutil::OrderedJson& v;
  ~WipeJsonOnExit() { wipeJson(v); }
};

// Decodes the body of POST "/encrypt" into `keyBytes`, with the errors
// ParseJsonObj gives.
hxutil::Error parseKeyRequest(hxutil::Request& req, std::string& keyBytes) {
  if (req.body == nullptr) return hxutil::Error::msg("unexpected end of JSON input");
  hxutil::Result<std::string> read =
      hxutil::readAll(*req.body, hxutil::kMaxJsonBody, hxutil::SpentStorage::wipe);
  req.body->close();
  std::string& body = read.value;
  WipeOnExit wipeBody{body};
  if (read.err) return read.err;

  // Members apply in document order, as for every other record body.
  hxutil::Result<hxutil::OrderedJson> doc = hxutil::parseJsonOrdered(body);
  WipeJsonOnExit wipeDoc{doc.value};
  if (doc.err) return doc.err;
  hxutil::RecordTarget request("RequestObject");
  request.bytes("KeyBytes", keyBytes);
  return request.assignFrom(doc.value);
}

}  // namespace

AppErrorPtr enableEncryptionHandler(ResponseWriter&, Request& req, RouteParams&) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  // The server wipes what it buffered of this request once it is answered.
  req.wipeBuffers = true;

  std::string keyBytes;
  WipeOnExit wipeKey{keyBytes};
  if (hxutil::Error err = parseKeyRequest(req, keyBytes)) {
    return hxutil::makeAppError(err, "Failed to parse request body: " + err.text(), 400);
  }
  // Only a key AES can use is taken: any other length would be accepted
  // here and then fail every read and write of the vaultcase.
  if (keyBytes.size() != 16 && keyBytes.size() != 24 && keyBytes.size() != 32) {
    return hxutil::makeAppError(
        {}, "Failed to parse request body: invalid key length " + std::to_string(keyBytes.size()), 400);
  }
  setEncryptionKey(vcPath, keyBytes);
  return nullptr;
}

AppErrorPtr deleteEncryptionHandler(ResponseWriter&, Request& req, RouteParams&) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  removeEncryptionKey(vcPath);
  return nullptr;
}

}  // namespace ostrel
