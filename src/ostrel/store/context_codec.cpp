/*
 * Bridges the context file format to the hxutil JSON helpers: decoding is delegated to them, and
 * encoding writes the tab-indented array straight into one buffer sized in advance.
 */
#include "ostrel/store/context_codec.h"

#include "hxutil/json/json.h"
#include "hxutil/large_buffers.h"

namespace ostrel {

hxutil::Error decodeContextFile(std::string_view content, std::vector<std::string>& out,
                                size_t keep) {
  return hxutil::decodeStringList(content, out, keep);
}

hxutil::Error decodeNewestRevision(std::string_view content, hxutil::FirstString& out) {
  return hxutil::decodeFirstString(content, out);
}

std::string encodeContextFile(const std::vector<std::string>& list) {
  if (list.empty()) return "[]";
  // "[\n\t" + the elements joined by ",\n\t" + "\n]"
  size_t size = 3 + 3 * (list.size() - 1) + 2;
  for (const std::string& e : list) size += hxutil::jsonStringSize(e);
  // The extra kJsonWriteSlack bytes are only working room; the string is trimmed back to the exact
  // computed size before it is returned.
  std::string out = hxutil::takeLargeBuffer(size + hxutil::kJsonWriteSlack);
  out.resize(size + hxutil::kJsonWriteSlack);
  char* o = out.data();
  // Each element is preceded by '[' for the first and ',' for the rest, then a newline and a tab,
  // as the size formula counts.
  for (size_t k = 0; k < list.size(); ++k) {
    *o++ = k ? ',' : '[';
    *o++ = '\n';
    *o++ = '\t';
    o = hxutil::writeJsonString(o, list[k]);
  }
  *o++ = '\n';
  *o = ']';
  out.resize(size);
  return out;
}

}  // namespace ostrel
