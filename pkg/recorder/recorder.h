// The dump recorder: keeps a dump directory in step with the notifications of the watch
// controllers. Every Upsert becomes the file <namespace>/<kind>-<name>.yaml (cluster-scoped
// objects directly in the root), written through a ".temp-arkvale-" file and a rename so
// that no reader ever sees a partial file; every Delete removes that file. A notification
// whose file holds an object of another kind (the kind "foo" with the name "bar-baz" and the
// kind "foo-bar" with the name "baz") fails: two objects never share a file. Files written in
// this run are remembered with a content sum, so an unchanged object sent again is not
// written again, and a periodic sweep removes the ".yaml" files it did not write.
//
// Threads: the loop started by Start runs every file operation, one at a time; Stop is
// called from the run's thread. `activesLock` guards the table of written files.
#ifndef ARKVALE_PKG_RECORDER_RECORDER_H_
#define ARKVALE_PKG_RECORDER_RECORDER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/event/event.h"
#include "platform/fs/fs.h"
#include "platform/status/status.h"
#include "platform/sync/clock.h"
#include "platform/sync/select.h"

namespace arkvale::recorder {

// The content sum of a file's bytes: SHA-512/256.
using contentSum = std::array<uint8_t, 32>;
contentSum sumOf(std::string_view data);

// What the table of written files keeps per file. A backup holds one per object until it
// ends, so the sum is kept raw and the kind as a pointer to the one copy of its name.
struct activeFile {
  contentSum sum;
  const std::string* kind;  // an element of the Listener's set of kind names
};
// Relative file path (beginning with a separator) -> what was written there.
using activeFiles = std::map<std::string, activeFile>;

// The absolute path of the notification's file under `localDir`, or the error of the
// working directory when `localDir` is relative and it cannot be read.
Result<std::string> getPath(fs::FileSystem& fs, const std::string& localDir, const event::Notification& n);

class Listener {
 public:
  // What the dump holds so far.
  struct Stats {
    int64_t objects = 0;  // files written and not removed
    int64_t kinds = 0;    // distinct kinds among them
    // Notifications whose file could not be written or removed (a full disk, a file-size
    // limit, ...), and the error of the first of them.
    int64_t failures = 0;
    Status firstFailure;
  };

  // A recorder of `events` into `localDir` sweeping every `gcInterval`; with `dryRun` the
  // disk is never touched. `fs` and `clock` outlive the Listener. Nothing runs yet.
  static std::shared_ptr<Listener> New(std::shared_ptr<event::Notifier> events, std::string localDir,
                                       sync::Duration gcInterval, bool dryRun, fs::FileSystem& fs = fs::OS(),
                                       sync::Clock& clock = sync::RealClock());
  Listener(std::shared_ptr<event::Notifier> events, std::string localDir, sync::Duration gcInterval, bool dryRun,
           fs::FileSystem& fs, sync::Clock& clock);
  // Stops the loop if it still runs.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the loop on its own thread; called once. Returns this.
  Listener* Start();
  // Ends the loop after the notification it is handling; no last sweep. Called once,
  // after every sender has stopped.
  void Stop();

  // Thread-safe.
  Stats GetStats() const;

 private:
  friend class ListenerTestPeer;

  void loop();
  void processNextEvent(const event::Notification& n);
  Status save(const std::string& path, const std::string& kind, std::string_view data);
  Status remove(const std::string& path, const std::string& kind);
  std::string relativePath(const std::string& path) const;
  void deleteObsoleteFiles();

  const std::shared_ptr<event::Notifier> events;
  mutable std::shared_mutex activesLock;
  activeFiles actives;  // guarded by activesLock
  // Every kind name seen, once; never shrinks (a run meets a few dozen kinds at most), so
  // pointers to its elements stay valid. Guarded by activesLock.
  std::set<std::string> kindNames;
  std::map<const std::string*, int64_t> kindFiles;  // guarded by activesLock; kind -> files, when > 0
  int64_t failures = 0;                             // guarded by activesLock
  Status firstFailure;                              // guarded by activesLock
  const std::string localDir;
  const sync::Duration gcInterval;
  const bool dryRun;
  sync::Signal stopch;
  sync::Signal donech;

  fs::FileSystem& fs;
  sync::Clock& clock;
  std::mt19937_64 rng;  // used by the loop only
  std::thread thread;
};

}  // namespace arkvale::recorder

#endif  // ARKVALE_PKG_RECORDER_RECORDER_H_
