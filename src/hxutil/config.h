// Named JSON configuration files in the configuration directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hxutil/json/json.h"
#include "hxutil/status.h"

namespace hxutil {

// A table from key to JSON value. Numbers are held as doubles. The table
// lives behind a pointer so that this header needs only the declaration of
// Json (hxutil/json/value.h has the rest); copies and moves act on the table
// as on a Json held by value.
class ConfigFile {
 public:
  ConfigFile();
  explicit ConfigFile(Json object);
  ConfigFile(const ConfigFile& other);
  ConfigFile(ConfigFile&& other);
  ConfigFile& operator=(const ConfigFile& other);
  ConfigFile& operator=(ConfigFile&& other);
  ~ConfigFile();

  Error SaveConfigFile(const std::string& name) const;
  Result<std::string> GetString(const std::string& key) const;
  Result<std::vector<std::string>> GetStringArray(const std::string& key) const;
  // The nested table itself (nullptr and no error for an absent key).
  Result<Json*> GetMap(const std::string& key);
  Result<int64_t> GetInt(const std::string& key) const;
  Result<int64_t> GetInt64(const std::string& key) const;

  Json& data() { return *data_; }
  const Json& data() const { return *data_; }

 private:
  std::unique_ptr<Json> data_;  // never null
};

std::string GetConfigLoc(const std::string& name);
bool DoesConfigExist(const std::string& name);
// Like DoesConfigExist, but reports why the file could not be examined.
Result<bool> StatConfig(const std::string& name);
Result<ConfigFile> LoadConfigFile(const std::string& name);

}  // namespace hxutil
