/*
 * Keeps a directory of YAML files in step with a stream of notifications. One thread takes the
 * events, saves or removes a file for each upsert or delete, and on a ticker sweeps out yaml files
 * it does not track. The actives map links a file's relative path to its content hash and kind:
 * save uses it to skip unchanged content, the sweep to know what to keep. activesLock guards it
 * together with the counters that GetStats reads. Start must come before Stop, which waits for the
 * loop's closing signal.
 */
#include "pkg/recorder/recorder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace arkvale::recorder {
namespace {

// Temporary names do not end in yaml, so the sweep in deleteObsoleteFiles passes over them.
constexpr std::string_view kTempPrefix = ".temp-arkvale-";
constexpr int kTempAttempts = 10000;

// Resets `ctx` and feeds it a rendering of the byte list that depends only on its bytes:
// its type and length, then the bytes.
void DeepHashObject(EVP_MD_CTX* ctx, std::string_view data) {
  EVP_DigestInit_ex(ctx, EVP_sha512_256(), nullptr);
  // Three bytes are preceded by "[]uint8[3]". Changing this text changes every sum.
  const std::string head = fmt::format("[]uint8[{}]", data.size());
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
}

// A file's path holds the kind and the object's name and namespace, so a file written for
// another kind is another object's: an error, never an overwrite or a removal of that object.
Status collision(std::string_view rel, const activeFile& written, const std::string& kind) {
  // Compares the text of the kinds, not the pointers, since the caller's string is not the stored
  // one.
  if (*written.kind == kind) return Status();
  if (rel.starts_with('/')) rel.remove_prefix(1);
  return Status::Errorf("the file {} holds an object of kind {} already: two objects would share it", rel,
                        *written.kind);
}

}  // namespace

contentSum sumOf(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  DeepHashObject(ctx.get(), data);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  contentSum sum{};
  // Copies no more than the sum holds; were the digest shorter, the rest would stay zero.
  std::copy_n(digest.begin(), std::min<size_t>(len, sum.size()), sum.begin());
  return sum;
}

// With localDir "/dump", key "shop/web" and kind "pod", the result is "/dump/shop/pod-web.yaml". A
// key without a slash, such as "web", puts the file directly in "/dump".
Result<std::string> getPath(fs::FileSystem& fs, const std::string& localDir, const event::Notification& n) {
  const size_t slash = n.Key.rfind('/');
  const std::string name = slash == std::string::npos ? n.Key : n.Key.substr(slash + 1);
  Result<std::string> dir = fs::Abs(fs, fs::Dir(localDir + "/" + n.Key));
  if (!dir.ok()) return dir.status();
  return *dir + "/" + n.Kind + "-" + name + ".yaml";
}

std::shared_ptr<Listener> Listener::New(std::shared_ptr<event::Notifier> events, std::string localDir,
                                        sync::Duration gcInterval, bool dryRun, fs::FileSystem& fs,
                                        sync::Clock& clock) {
  return std::make_shared<Listener>(std::move(events), std::move(localDir), gcInterval, dryRun, fs, clock);
}

Listener::Listener(std::shared_ptr<event::Notifier> events, std::string localDir, sync::Duration gcInterval,
                   bool dryRun, fs::FileSystem& fs, sync::Clock& clock)
    : events(std::move(events)),
      localDir(std::move(localDir)),
      gcInterval(gcInterval),
      dryRun(dryRun),
      fs(fs),
      clock(clock),
      rng(std::random_device{}()) {}

Listener::~Listener() {
  stopch.Close();
  // Destroying a thread that is still joinable ends the program, so a listener that was never
  // stopped is joined here.
  if (thread.joinable()) thread.join();
}

Listener* Listener::Start() {
  ARK_VINFOF(4, "Starting event recorder");
  thread = std::thread([this] { loop(); });
  return this;
}

void Listener::Stop() {
  ARK_INFOF("Stopping event recorder");
  stopch.Close();
  // The loop looks at stopch only between steps, so a save or sweep under way finishes first.
  donech.Wait();
  if (thread.joinable()) thread.join();
}

Listener::Stats Listener::GetStats() const {
  std::shared_lock<std::shared_mutex> lock(activesLock);
  return Stats{static_cast<int64_t>(actives.size()), static_cast<int64_t>(kindFiles.size()), failures, firstFailure};
}

void Listener::loop() {
  sync::Receiver<event::Notification>& ch = events->ReadChan();
  sync::Ticker ticker(clock, gcInterval);
  for (;;) {
    std::optional<event::Notification> n;
    // The case numbers below follow the order of this list: stop, ticker, event. Events and sweeps
    // share this thread, so no sweep can fall between the rename in save and its entry in actives,
    // when the new file would look obsolete.
    switch (sync::Select({sync::SelectCase(stopch), sync::SelectCase(ticker), sync::SelectCase(ch, &n)})) {
      case 0:
        donech.Close();
        return;
      case 1:
        deleteObsoleteFiles();
        break;
      default:
        if (n.has_value()) processNextEvent(*n);
        break;
    }
  }
}

void Listener::processNextEvent(const event::Notification& n) {
  Result<std::string> path = getPath(fs, localDir, n);
  if (!path.ok()) {
    ARK_ERRORF("failed to get {} path: {}", n.Key, path.status().message());
    std::unique_lock<std::shared_mutex> lock(activesLock);
    // Only the first error is kept; later ones just raise the count.
    if (failures++ == 0) firstFailure = path.status();
    return;
  }
  Status err;
  if (n.Action == event::Delete) {
    err = remove(*path, n.Kind);
  } else if (n.Action == event::Upsert) {
    err = save(*path, n.Kind, n.Yaml);
  }
  if (!err.ok()) {
    ARK_ERRORF("failed to delete or save {}: {}", n.Key, err.message());
    // A delete whose file is not there (the object came and went before its file was
    // written) leaves the dump as it should be: no write failed.
    if (n.Action == event::Delete && err.Is(ErrorKind::kIo) && err.errno_value() == ENOENT) return;
    std::unique_lock<std::shared_mutex> lock(activesLock);
    if (failures++ == 0) firstFailure = err;
  }
}

Status Listener::save(const std::string& path, const std::string& kind, std::string_view data) {
  // A dry run returns before anything is recorded, so actives stays empty; deleteObsoleteFiles
  // relies on its own dryRun check for that reason.
  if (dryRun) return Status();
  const contentSum sum = sumOf(data);
  const std::string rel = relativePath(path);
  {
    std::shared_lock<std::shared_mutex> lock(activesLock);
    auto it = actives.find(rel);
    if (it != actives.end()) {
      if (Status s = collision(rel, it->second, kind); !s.ok()) return s;
      if (it->second.sum == sum) return Status();
    }
  }
  const std::string dir = fs::Dir(path);
  if (Status s = fs.MkdirAll(dir, 0700); !s.ok()) {
    return Status::Errorf("can't create local directory {}: {}", dir, s.message());
  }
  std::unique_ptr<fs::File> tmp;
  Status created;
  std::uniform_int_distribution<int> digits(0, 999999999);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // The temporary file lies in the target's directory, so the rename stays within one file
    // system and replaces the old file in one step: a reader sees the old content or the new, not
    // a part.
    const std::string name = fmt::format("{}/{}{:09d}", dir, kTempPrefix, digits(rng));
    Result<std::unique_ptr<fs::File>> f = fs.CreateExclusive(name, 0600);
    if (f.ok()) {
      tmp = std::move(*f);
      break;
    }
    created = f.status();
    // Only a name that is taken is worth another try.
    if (created.errno_value() != EEXIST) break;
  }
  if (!tmp) return Status::Errorf("failed to create a temporary file: {}", created.message());
  if (Status s = tmp->Write(data); !s.ok()) {
    return Status::Errorf("failed to write to {} on disk: {}", tmp->Name(), s.message());
  }
  // Some write errors show up only at close, so it is checked before the rename puts the file in
  // place.
  if (Status s = tmp->Close(); !s.ok()) return Status::Errorf("failed to close a temporary file: {}", s.message());
  if (Status s = fs.Rename(tmp->Name(), path); !s.ok()) {
    return Status::Errorf("failed to rename {} to {}: {}", tmp->Name(), path, s.message());
  }
  // Taken after the disk work, so GetStats does not wait for it.
  std::unique_lock<std::shared_mutex> lock(activesLock);
  // actives and kindFiles keep this pointer, so strings in kindNames must neither move nor be
  // erased while in use. Each kind has one address, which lets the pointer serve as the key of
  // kindFiles.
  const std::string* name = &*kindNames.insert(kind).first;
  auto [it, added] = actives.try_emplace(rel, activeFile{sum, name});
  // Only a new path raises the count: saving one object twice leaves its kind at 1.
  if (added) {
    ++kindFiles[name];
  } else {
    it->second.sum = sum;  // a file keeps its first kind, as its path names it
  }
  return Status();
}

Status Listener::remove(const std::string& path, const std::string& kind) {
  if (dryRun) return Status();
  {
    const std::string rel = relativePath(path);
    std::unique_lock<std::shared_mutex> lock(activesLock);
    if (auto it = actives.find(rel); it != actives.end()) {
      if (Status s = collision(rel, it->second, kind); !s.ok()) return s;
      // GetStats reports the size of kindFiles, so a kind whose last file goes must leave the map.
      // This comes before the erase below, which destroys the entry that holds the pointer.
      if (--kindFiles[it->second.kind] == 0) kindFiles.erase(it->second.kind);
      actives.erase(it);
    }
  }
  // Tried even for a path without an entry. If it fails, the entry is already gone, so a later
  // sweep treats the file as obsolete.
  return fs.Remove(fs::Clean(path));
}

// Forms the keys of actives. Saving, removing and sweeping must all go through it, or the sweep
// would not recognise files that were just saved.
std::string Listener::relativePath(const std::string& path) const {
  Result<std::string> abs = fs::Abs(fs, localDir);
  const std::string base = abs.ok() ? *abs : fs::Clean(localDir);
  const std::string prefix = fs::Clean(base + "/");
  std::string out = path;
  size_t at = out.find(prefix);
  if (at != std::string::npos) out.erase(at, prefix.size());
  return out;
}

void Listener::deleteObsoleteFiles() {
  // Held for the whole walk, so the callback must not lock activesLock again; relativePath takes
  // no lock.
  std::shared_lock<std::shared_mutex> lock(activesLock);
  Result<std::string> root = fs::Abs(fs, localDir);
  if (!root.ok()) {
    ARK_ERRORF("failed to absolute path to {}", localDir);
    return;
  }
  Status err = fs::Walk(fs, *root, [&](const std::string& path, const Result<fs::FileInfo>& info) -> Status {
    if (!info.ok()) return Status::Errorf("can't stat {}", path);
    // The length is tested first because size() - 4 would wrap around on a shorter path.
    if (info->is_dir || path.size() < 4 || path.compare(path.size() - 4, 4, "yaml") != 0) return Status();
    // In a dry run nothing is tracked and every yaml file would look obsolete, so dryRun keeps
    // them all. Otherwise a yaml file left from an earlier run goes too, unless a save has
    // recorded its path by now.
    if (actives.count(relativePath(path)) > 0 || dryRun) return Status();
    return fs.Remove(fs::Clean(path));
  });
  if (!err.ok()) ARK_ERRORF("failed to gc some files: {}", err.message());
}

}  // namespace arkvale::recorder
