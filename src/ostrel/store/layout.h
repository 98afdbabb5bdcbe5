// Every file name of a vaultcase, and the paths built from them.
//
// A vaultcase keeps all of the service's files in its metadata directory:
//   metadata2/id                    the vaultcase identifier
//   metadata2/<context>             a context's revision list
//   metadata2/<context>.backup      the list the last save replaced
//   metadata2/<context>.backup2     the cold backup: an older ".backup",
//                                   refreshed once it is half an hour old
//   metadata2/<context>.fixme       a backup a failed save could not put
//                                   back; saves refuse while it exists
//   metadata2/<context>.rollback    the snapshot of an open transaction
// and, only while a write is under way (or after a crash cut one short),
// the temporary names below, each renamed over its file once complete.
// An init builds the metadata directory itself beside it, in the vaultcase
// directory, and renames it to "metadata2" once its identifier is on disk.
//
// Temporary names hold "#", which a route parameter never does, so no
// context and no context sibling can take one; each in the metadata
// directory also holds ".backup", so GET "/list" never shows one
// (hiddenFromListing).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr const char* metadataName = "metadata2";
// The metadata directory while an init builds it, beside its final name.
inline constexpr const char* kMetadataTempName = "metadata2#new";
inline constexpr const char* kIdFileName = "id";

// Siblings of a context file: the context's name followed by these.
inline constexpr const char* kBackupSuffix = ".backup";
inline constexpr const char* kColdBackupSuffix = ".backup2";
inline constexpr const char* kFixmeSuffix = ".fixme";
inline constexpr const char* kRollbackSuffix = ".rollback";

// Temporary names, each written whole and renamed over the file it names:
// the identifier file, in the metadata directory;
inline constexpr const char* kIdTempName = "id#new.backup";
// a context file a save writes, after the context's name;
inline constexpr const char* kContextTempSuffix = "#new.backup";
// a context file a rollback puts its snapshot back into, after the name;
inline constexpr const char* kRestoreTempSuffix = "#rollback.backup";
// a rollback file a start writes, after the context's name. Written in
// place, a kill would leave an empty or cut-short snapshot that no
// rollback or clear by its owner could ever read.
inline constexpr const char* kSnapshotTempSuffix = "#rollback-new.backup";

// Whether GET "/list" leaves out a metadata entry by its name alone, before
// looking at it on disk: the siblings and temporary files of a context
// (".backup" covers ".backup2" and every temporary name), the identifier
// file, and files the service never writes. The infixes match anywhere in
// a name, the whole names only exactly.
constexpr bool hiddenFromListing(std::string_view name) {
  constexpr std::array<std::string_view, 4> kInfixes = {"Metadata.db", kRollbackSuffix,
                                                        kBackupSuffix, kFixmeSuffix};
  constexpr std::array<std::string_view, 4> kWholeNames = {
      kIdFileName, "conversionLog.txt", "conversion.log", "finishedConverting"};
  for (std::string_view infix : kInfixes) {
    if (name.find(infix) != std::string_view::npos) return true;
  }
  for (std::string_view whole : kWholeNames) {
    if (name == whole) return true;
  }
  return false;
}

static_assert(hiddenFromListing(kIdTempName) && hiddenFromListing(kContextTempSuffix) &&
              hiddenFromListing(kRestoreTempSuffix) && hiddenFromListing(kSnapshotTempSuffix));
static_assert(hiddenFromListing(kBackupSuffix) && hiddenFromListing(kColdBackupSuffix) &&
              hiddenFromListing(kFixmeSuffix) && hiddenFromListing(kRollbackSuffix) &&
              hiddenFromListing(kIdFileName));

// Paths, each the clean join of its parts.
// <vcPath>/metadata2
std::string metadataDir(const std::string& vcPath);
// <vcPath>/metadata2#new
std::string metadataTempDir(const std::string& vcPath);
// <vcPath>/metadata2/id
std::string idFilePath(const std::string& vcPath);
// <vcPath>/metadata2/<context>; its siblings are this plus their suffix.
std::string contextFilePath(const std::string& vcPath, const std::string& context);
// <vcPath>/metadata2/<context> plus ".rollback".
std::string rollbackFilePath(const std::string& vcPath, const std::string& context);

}  // namespace ostrel
