// The service's locks and the one order they are taken in. A thread that
// holds a lock may take only locks further down this list:
//
//   1. a vaultcase lock (vaultcase.h), one per vaultcase identity, made on
//      first use; a request holds at most one. Clang cannot name these, so
//      their order is kept by reading the sites, not by the analysis.
//   2. transactionsLock, the known-transaction table and its journal. No
//      vaultcase lock is taken while it is held: a handler that walks the
//      table copies what it needs and lets go first.
//   3. idWriteLock, the identifier file rewrite and the init's build of a
//      metadata directory, under a vaultcase lock.
//      Never held together with transactionsLock.
//   4. encryptionLock, the key registry: reading or writing any vaultcase
//      file may take it, so it is taken under any of the above and takes
//      none of them.
//
// directoriesLock, the directory list and the vaultcase index, is also the
// rescan guard: a rescan holds it exclusively while it reads identifier
// files, and so takes encryptionLock under it. No vaultcase lock or
// transactionsLock is ever held together with it.
//
// Leaf locks, taken under any of these and taking nothing: the table of
// vaultcase locks (vaultcase.cpp; never held while waiting for a vaultcase
// lock), the service log's and the line loggers' write locks, and the
// profiling pages' locks.
#pragma once

#include "hxutil/mutex.h"
#include "hxutil/rwlock.h"
#include "hxutil/thread_annotations.h"

namespace ostrel {

extern hxutil::RWLock directoriesLock;
extern hxutil::Mutex transactionsLock;
extern hxutil::Mutex idWriteLock;
extern hxutil::RWLock encryptionLock ACQUIRED_AFTER(directoriesLock, transactionsLock, idWriteLock);

}  // namespace ostrel
