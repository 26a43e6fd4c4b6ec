#include "pkg/util/loader.h"

#include <algorithm>
#include <string_view>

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

// OpenAndDecodeYaml of `dir`, whose paths are named as `shown` names `dir` in errors and logs ("" names
// them relative to `dir`).
Status load(const std::string& dir, const std::string& shown) {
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
      Status loaded = load(child, shownChild);
      if (!loaded.ok()) return Status::Errorf("{} dir not exist: {}", shownChild, loaded.message());
      continue;
    }
    if (!IsObjectFileName(name)) {
      ARK_ERRORF("config {} is not yaml file", name);
      continue;
    }
    std::string path = fmt::format("{}/{}", dir, name);
    Result<std::string> content = ReadObjectFile(path);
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
    Result<kube::Object> object = DecodeObject(*content);
    if (!object.ok()) {
      return Status::Errorf("unmarshal yaml file {} error: {}", shownAs(shown, name), object.status().message());
    }
    objects.push_back(std::move(*object));
  }
  std::reverse(objects.begin(), objects.end());
  return Status();
}

}  // namespace

Status OpenAndDecodeYaml(const std::string& dir) { return load(dir, dir); }

Status OpenAndDecodeYamlRelative(const std::string& dir) { return load(dir, ""); }

}  // namespace arkvale::util
