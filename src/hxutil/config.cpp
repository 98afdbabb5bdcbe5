/*
 * Finds the application home and its configuration directory, and reads and writes named JSON
 * configuration files there. The home comes from HALVEX_HOME or the working directory, and
 * initAppDirs creates the config directory beneath it. LoadConfigFile reads a file, parses it and
 * accepts only a top-level object, which it wraps in a ConfigFile. The typed getters look up keys
 * in that object and treat a null value as absent, except GetMap. SaveConfigFile encodes the
 * object and replaces the file durably.
 */
#include "hxutil/config.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/json/value.h"
#include "hxutil/log.h"
#include "hxutil/paths.h"

namespace hxutil {

namespace {

// Serves as the single result for any number that does not fit in int64_t.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Truncates toward zero; NaN and anything outside [-2^63, 2^63) give
// -2^63 (checked before the cast, which would otherwise be undefined).
int64_t toInt64(double d) {
  // 2^63 is exact as a double, so 9.3e18 gives the minimum, while -2^63 itself still casts
  // exactly.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return kInt64Min;
  }
  return static_cast<int64_t>(d);
}

Result<int64_t> getNumber(const Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {0, Error::msg("Does not exist")};
  switch (it->type()) {
    case Json::value_t::number_float:
      // Floats are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
      return {toInt64(it->get<double>()), {}};
    case Json::value_t::number_integer:
      return {it->get<int64_t>(), {}};
    case Json::value_t::number_unsigned: {
      uint64_t u = it->get<uint64_t>();
      // 2^63, stored as unsigned, is above INT64_MAX and therefore maps to the minimum.
      return {u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? kInt64Min
                  : static_cast<int64_t>(u),
              {}};
    }
    default:
      return {0, Error::msg("Not a number value")};
  }
}

}  // namespace

namespace {

std::string workingDirectory(int& err) {
  std::vector<char> buf(4096);
  for (;;) {
    // On ERANGE the buffer doubles (4096, then 8192, and so on); any other error sets err and
    // returns an empty string.
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) {
      err = errno;
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

AppDirs initAppDirs() {
  AppDirs dirs;
  const char* env = std::getenv("HALVEX_HOME");
  // An empty HALVEX_HOME counts as unset.
  if (env != nullptr && env[0] != '\0') {
    dirs.home = env;
  } else {
    int err = 0;
    dirs.home = workingDirectory(err);
    if (err != 0) {
      LogWarning("Unable to get working directory: " + Error::sys(err, "getwd", "").text());
      dirs.home = ".";
    }
  }
  dirs.config = cleanPath(dirs.home + "/config");

  // A failure is only logged; the directories are returned anyway.
  if (Error err = fs().mkdirAll(dirs.config, 0700)) {
    LogWarning("Failed to create configuration directory: " + err.text());
  }
  LogInfo("Application Home Directory: " + dirs.home);
  LogInfo("Application Config Directory: " + dirs.config);
  return dirs;
}

std::string GetConfigLoc(const std::string& name) {
  // The name always lands under the configuration directory, even "/x".
  return joinPath({GetConfigHome(), name});
}

// Any stat failure, permission errors included, reads as absent; StatConfig separates these cases.
bool DoesConfigExist(const std::string& name) { return !fs().stat(GetConfigLoc(name)).err; }

Result<bool> StatConfig(const std::string& name) {
  auto [info, err] = fs().stat(GetConfigLoc(name));
  if (!err) return {true, {}};
  // Only ENOENT and ENOTDIR mean the file is not there; any other error is passed back with false.
  if (err.code() == ENOENT || err.code() == ENOTDIR) return {false, {}};
  return {false, err};
}

Result<ConfigFile> LoadConfigFile(const std::string& name) {
  auto [text, readErr] = fs().readFile(GetConfigLoc(name));
  if (readErr) return {{}, readErr};
  auto [value, parseErr] = parseJson(text);
  if (parseErr) return {{}, parseErr};
  // A parsed top-level value other than an object is refused; every numeric kind is named
  // "number".
  if (!value.is_object()) {
    const char* kind = value.is_array()     ? "array"
                       : value.is_string()  ? "string"
                       : value.is_boolean() ? "bool"
                       : value.is_null()    ? "null"
                                            : "number";
    return {{}, Error::msg(std::string("json: cannot unmarshal ") + kind +
                           " into Go value of type hxutil.ConfigFile")};
  }
  return {ConfigFile(std::move(value)), {}};
}

// Starts as an empty object, so data_ is never null from the start.
ConfigFile::ConfigFile() : data_(std::make_unique<Json>(Json::object())) {}
ConfigFile::ConfigFile(Json object) : data_(std::make_unique<Json>(std::move(object))) {}
// Deep-copies the table into a fresh Json; the two instances share nothing afterwards.
ConfigFile::ConfigFile(const ConfigFile& other) : data_(std::make_unique<Json>(*other.data_)) {}
// A moved-from table is left null, as a moved-from Json is.
ConfigFile::ConfigFile(ConfigFile&& other)
    : data_(std::make_unique<Json>(std::move(*other.data_))) {}
// Assigns into the existing Json, so data_ keeps its pointer; assigning an object to itself copies
// in place.
ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
  *data_ = *other.data_;
  return *this;
}
// Only the contents move; other.data_ stays allocated, which keeps the never-null rule.
ConfigFile& ConfigFile::operator=(ConfigFile&& other) {
  *data_ = std::move(*other.data_);
  return *this;
}
ConfigFile::~ConfigFile() = default;

// An encoding error returns before the file is touched.
Error ConfigFile::SaveConfigFile(const std::string& name) const {
  std::string path = GetConfigLoc(name);
  auto [bytes, err] = encodeJson(*data_);
  if (err) return err;
  // A linked file is saved through its link, as an in-place write would:
  // the link stays, its target (created when missing) gets the content.
  // Written beside the target and renamed over it, so a crash or a full
  // disk never leaves a cut-off configuration behind.
  return replaceFileDurably(path, bytes,
                            {.newMode = 0644,
                             .keep = KeepOwnerAndMode::FromTarget,
                             .finalLink = FinalLink::Follow})
      .err;
}

Result<std::string> ConfigFile::GetString(const std::string& key) const {
  auto it = data_->find(key);
  // A null value reports "Does not exist", just as a missing key does.
  if (it == data_->end() || it->is_null()) return {"", Error::msg("Does not exist")};
  if (!it->is_string()) return {"", Error::msg("Not a string value")};
  return {it->get<std::string>(), {}};
}

Result<std::vector<std::string>> ConfigFile::GetStringArray(const std::string& key) const {
  auto it = data_->find(key);
  if (it == data_->end() || it->is_null()) return {{}, Error::msg("Does not exist")};
  if (!it->is_array()) return {{}, Error::msg("Not a string array")};
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const Json& e : *it) {
    // One non-string element fails the whole call, and no partial list is returned.
    if (!e.is_string()) return {{}, Error::msg("Array contained a non-string value")};
    out.push_back(e.get<std::string>());
  }
  return {std::move(out), {}};
}

Result<Json*> ConfigFile::GetMap(const std::string& key) {
  auto it = data_->find(key);
  // Only a missing key counts as absent here; a null value fails the object check below and
  // returns an error.
  if (it == data_->end()) return {nullptr, {}};
  if (!it->is_object()) return {nullptr, Error::msg("Failed to convert to map value")};
  // Points into this table, not into a copy, so edits through it change what SaveConfigFile
  // writes.
  return {&*it, {}};
}

// GetInt and GetInt64 share one conversion and give identical results.
Result<int64_t> ConfigFile::GetInt(const std::string& key) const { return getNumber(*data_, key); }
Result<int64_t> ConfigFile::GetInt64(const std::string& key) const { return getNumber(*data_, key); }

}  // namespace hxutil
