// kestrold: keeps the history of files by content. This umbrella names every module's contract,
// for callers (tests, fuzz targets) that use several; each module includes only the headers it
// uses. The layers, each using only those below it:
//   base <- config <- index, store <- record, history, search, remote <- http, mount <- cli
#pragma once

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/status.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/time.h"
#include "cli/cli.h"
#include "config/config.h"
#include "history/history.h"
#include "http/http.h"
#include "index/index.h"
#include "mount/mount.h"
#include "record/record.h"
#include "remote/remote.h"
#include "search/search.h"
#include "store/store.h"
