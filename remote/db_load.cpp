// Driver libraries of the SQL bridge: the table of loaded drivers, the path
// of a library, dlopen and the lookup of its entry points.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/global.h"
#include "core/host.h"
#include "core/names.h"
#include "remote/db.h"

namespace {

DbDriverTable gDrivers;

constexpr const char* kPointNames[kDbEntryPoints] = {
    "dbinitdrv",  "dbbreak",       "dbdisc",          "dbexec",        "dbstate",
    "dbconn",     "dbinit",        "FetchRow",        "dbGetField",    "dbGetFieldLen",
    "dbGetFieldCount", "dbErrorMsg", "dbHasError",    "dbopen",        "dbclose",
    "dbexecex",   "dbprep",        "dbtrans",         "FetchResult",   "FetchRowPrev",
    "dbGetDataSrcs", "dbGetConnInfo", "dbGetStmtInfo", "dbGetGenInfo", "dbGetTableInfo",
    "dbGetColInfo"};
// Indexes of the entry points a library must have.
constexpr int kRequired[] = {1, 2, 3, 6, 5, 7, 11, 12, 8, 9, 10};

// The longest directory and file name together that the path buffer takes.
constexpr size_t kPathTextMax = 248;

void PutErr(char* errText, const char* text) {
  if (errText) snprintf(errText, kDbErrTextMin, "%s", text);
}

}  // namespace

namespace zad::remote {

DbDriverTable* DbDrivers() { return &gDrivers; }

void DbUnloadAllDrivers() {
  for (uint32_t i = 0; i < gDrivers.count; ++i)
    if (gDrivers.entry[i].library) dlclose(gDrivers.entry[i].library);
  memset(&gDrivers, 0, sizeof gDrivers);
}

}  // namespace zad::remote

using zad::EnvLookup;

extern "C" {

uint32_t OsLoadDbDriver(const char* name, const char* dir, DbDriverEntry* entry, char* errText) {
  if (name == nullptr || *name == 0) name = EnvLookup("QOR_SQL");
  if (name == nullptr || *name == 0) return kErrDbLoad;
  // An empty directory text is no directory: the library is never looked
  // for at the root.
  const char* base = dir && *dir ? dir : EnvLookup("QOR_SYSTEM");
  std::string path;
  if (base && *base) {
    if (strlen(base) + strlen(name) > kPathTextMax) {
      PutErr(errText, "Path+LibName too long!");
      return kErrDbLoad;
    }
    path = base;
    if (path.back() != '/') path += '/';
  } else if (strlen(name) > kPathTextMax) {
    PutErr(errText, "Path+LibName too long!");
    return kErrDbLoad;
  }
  path += name;
  void* lib = dlopen(path.c_str(), RTLD_NOW);
  if (lib == nullptr) {
    const char* e = dlerror();
    if (e == nullptr) e = "";
    const char* colon = strchr(e, ':');
    const char* t = colon ? colon + 1 : e;
    const size_t n = strlen(t);
    PutErr(errText, n > kDbErrTextMin - 1 ? t + n - (kDbErrTextMin - 1) : t);
    return kErrDbLoad;
  }
  for (int i = 0; i < kDbEntryPoints; ++i) entry->point[i] = dlsym(lib, kPointNames[i]);
  for (int i : kRequired)
    if (entry->point[i] == nullptr) {
      dlclose(lib);
      memset(entry->point, 0, sizeof entry->point);
      entry->library = nullptr;
      return kErrDbLoad;
    }
  entry->library = lib;
  return 0;
}

uint32_t DbFindOrLoadDriver(const char* key, const char* name, char* errText, const char* dir,
                            uint32_t* index) {
  for (uint32_t i = 0; i < gDrivers.count; ++i)
    if (strcasecmp(gDrivers.entry[i].key, key) == 0) {
      *index = i;
      return 0;
    }
  if (gDrivers.count >= kDbDrivers) return kErrDbLoad;
  DbDriverEntry* e = &gDrivers.entry[gDrivers.count];
  memset(e, 0, sizeof *e);
  if (uint32_t r = OsLoadDbDriver(name, dir, e, errText)) return r;
  if (e->fn.initdrv) {
    uint32_t ok = 0;
    uint32_t r = e->fn.initdrv(&ok, OsMalloc, OsFree);
    if (r == 0 && ok == 0) r = kErrDbInitDrv;
    if (r) {
      // A failed entry is filled again by the next load: its library goes.
      dlclose(e->library);
      memset(e, 0, sizeof *e);
      return r;
    }
  }
  snprintf(e->key, sizeof e->key, "%s", key);
  *index = gDrivers.count++;
  return 0;
}

}  // extern "C"
