// Win32 watched writes (watched_writes.h): power-cut tests run the Linux
// runner; this one watches nothing.
#include "watched_writes.h"

namespace platform {

bool can_watch_writes() { return false; }
bool watch_writes(const Mapping&, WriteObserver) { return false; }
void protect_watched_mapping() {}
void stop_watching_writes() {}

}  // namespace platform
