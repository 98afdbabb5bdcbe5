// The JSON value tree behind Json and OrderedJson, for the files that build,
// read or walk one. The tree's header is heavy: everything else includes
// hxutil/json/json.h, which only declares the types.
#pragma once

#include <nlohmann/json.hpp>

#include "hxutil/json/json.h"
