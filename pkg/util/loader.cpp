#include "pkg/util/loader.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace arkvale::util {

namespace {

// Largest object file read. Far above any object the API server stores; it only keeps an
// absurd file from being read into memory whole.
constexpr std::size_t kMaxObjectFile = std::size_t{1} << 30;

}  // namespace

bool IsObjectFileName(std::string_view name) { return name.size() >= 5 && name.ends_with(".yaml"); }

Result<std::string> ReadObjectFile(const std::string& path) {
  return fs::ReadFileBounded(path, kMaxObjectFile, "object file");
}

Result<kube::Object> DecodeObject(std::string_view text) {
  Result<nlohmann::json> value = yaml::ToJson(text);
  if (!value.ok()) return value.status();
  if (value->is_null()) return Status::Error("the file holds no object");
  if (!value->is_object()) {
    return Status::Errorf("the document is not a mapping but {}", value->is_array()    ? "a list"
                                                                  : value->is_string() ? "a text"
                                                                                       : "a scalar");
  }
  auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
    return Status::Error("the object has no kind");
  }
  return std::move(*value);
}

std::vector<kube::Object>& loadedObjects() {
  static auto* objects = new std::vector<kube::Object>();  // lives until the process ends
  return *objects;
}

namespace {

// A file read and decoded ahead of the walk that appends it.
struct Decoded {
  Result<std::string> content = std::string();  // the read's error, or nothing once decoded
  Result<kube::Object> object = kube::Object();
};

// The object files below `dir`, read and decoded ahead, on as many threads as there are
// processors (at most 8), by path as load() builds it. Decoding is the slow part of a load
// (YAML of large definitions); the walk that follows appends the objects in its order and
// logs and fails exactly as without the read-ahead.
class ReadAhead {
 public:
  explicit ReadAhead(const std::string& dir) {
    collect(dir);
    const unsigned processors = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::size_t threads = std::min<std::size_t>(processors, paths_.size());
    if (threads < 2) return;  // not worth a thread: the walk reads and decodes itself
    decoded_.resize(paths_.size());
    std::atomic<std::size_t> next = 0;
    auto work = [&] {
      for (std::size_t i = next++; i < paths_.size(); i = next++) {
        Decoded& d = decoded_[i];
        d.content = ReadObjectFile(paths_[i]);
        if (!d.content.ok()) continue;
        d.object = DecodeObject(*d.content);
        d.content = std::string();  // the text is not needed any more
      }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    for (std::size_t i = 0; i < paths_.size(); ++i) index_.emplace(paths_[i], i);
  }

  // What was read ahead for `path`, or nullptr when it was not.
  Decoded* Take(const std::string& path) {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : &decoded_[it->second];
  }

 private:
  // The walk of load(), without its effects: the paths of the object files it will read.
  void collect(const std::string& dir) {
    fs::FileSystem& files = fs::OS();
    Result<std::vector<std::string>> names = files.ReadDirNames(dir);
    if (!names.ok()) return;
    std::string_view trimmed = dir;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    for (const std::string& name : *names) {
      std::string child = fmt::format("{}/{}", trimmed, name);
      Result<fs::FileInfo> info = files.Lstat(child);
      if (info.ok() && info->is_dir) {
        collect(child);
      } else if (IsObjectFileName(name)) {
        paths_.push_back(fmt::format("{}/{}", dir, name));
      }
    }
  }

  std::vector<std::string> paths_;
  std::vector<Decoded> decoded_;
  std::unordered_map<std::string, std::size_t> index_;
};

// OpenAndDecodeYaml of `dir`, whose paths are named as `shown` names `dir` in errors and logs ("" names
// them relative to `dir`). Files come from `ahead` where it holds them.
Status load(const std::string& dir, const std::string& shown, ReadAhead& ahead) {
  fs::FileSystem& files = fs::OS();
  Result<std::vector<std::string>> names = files.ReadDirNames(dir);
  if (!names.ok()) return names.status();

  std::string_view trimmed = dir;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string_view shownTrimmed = shown;
  if (shownTrimmed.ends_with('/')) shownTrimmed.remove_suffix(1);
  auto shownAs = [&](std::string_view parent, const std::string& name) {
    return shown.empty() ? name : fmt::format("{}/{}", parent, name);
  };
  std::vector<kube::Object>& objects = loadedObjects();
  for (const std::string& name : *names) {
    std::string child = fmt::format("{}/{}", trimmed, name);
    Result<fs::FileInfo> info = files.Lstat(child);
    if (info.ok() && info->is_dir) {
      const std::string shownChild = shownAs(shownTrimmed, name);
      Status loaded = load(child, shownChild, ahead);
      if (!loaded.ok()) return Status::Errorf("{} dir not exist: {}", shownChild, loaded.message());
      continue;
    }
    if (!IsObjectFileName(name)) {
      ARK_ERRORF("config {} is not yaml file", name);
      continue;
    }
    std::string path = fmt::format("{}/{}", dir, name);
    Decoded* early = ahead.Take(path);
    Result<std::string> content = early != nullptr ? std::move(early->content) : ReadObjectFile(path);
    if (!content.ok()) {
      // The reader's error names the file by its path too.
      std::string cause = content.status().message();
      const std::string shownPath = shownAs(shown, name);
      for (size_t at = cause.find(path); at != std::string::npos; at = cause.find(path, at + shownPath.size())) {
        cause.replace(at, path.size(), shownPath);
      }
      ARK_ERRORF("open file {} error: {}", shownPath, cause);
      continue;
    }
    Result<kube::Object> object = early != nullptr ? std::move(early->object) : DecodeObject(*content);
    if (!object.ok()) {
      return Status::Errorf("unmarshal yaml file {} error: {}", shownAs(shown, name), object.status().message());
    }
    objects.push_back(std::move(*object));
  }
  std::reverse(objects.begin(), objects.end());
  return Status();
}

}  // namespace

Status OpenAndDecodeYaml(const std::string& dir) {
  ReadAhead ahead(dir);
  return load(dir, dir, ahead);
}

Status OpenAndDecodeYamlRelative(const std::string& dir) {
  ReadAhead ahead(dir);
  return load(dir, "", ahead);
}

}  // namespace arkvale::util
