/*
 * Rewrites image and storage class names in workload specs by walking a section's pairs over each
 * string. Both paths use ReplaceAll but feed it differently: images are matched against their
 * starting text, while a storage class carries the result of one pair into the next. Fields that
 * are absent or of another JSON type are skipped and stay as they were.
 */
#include "pkg/restore/rewrite.h"

#include <optional>
#include <utility>

#include "platform/reference/reference.h"

namespace arkvale::restore {
namespace {

constexpr std::string_view kNoRepo = "NoRepo";

// The image for one container, or nullopt when no pair applies.
std::optional<std::string> RewriteImage(const util::RestoreSection& section, const std::string& start) {
  std::optional<std::string> image;
  for (const auto& [key, value] : section) {
    if (key.empty()) continue;
    // A starting image that names a host falls through to the text match, where NoRepo is an
    // ordinary key.
    if (key == kNoRepo && isNoRepo(start)) {
      std::string_view prefix = value;
      while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
      // A value of slashes alone trims to nothing and keeps whatever an earlier pair produced.
      if (!prefix.empty()) image = std::string(prefix) + "/" + start;
    } else if (start.find(key) != std::string::npos) {
      // With NoRepo=mirror and nginx=web, nginx:1 first gives mirror/nginx:1, then web:1
      // overwrites it.
      image = ReplaceAll(start, key, value);
    }
  }
  return image;
}

void RewriteContainers(const util::RestoreSection& section, kube::Object& spec, const char* field) {
  auto list = spec.find(field);
  if (list == spec.end() || !list->is_array()) return;
  for (auto& container : *list) {
    if (!container.is_object()) continue;
    auto image = container.find("image");
    if (image == container.end() || !image->is_string()) continue;
    std::optional<std::string> rewritten = RewriteImage(section, image->get_ref<const std::string&>());
    if (rewritten) *image = std::move(*rewritten);
  }
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view key, std::string_view value) {
  // An empty key would match without advancing, so the loop below would never end.
  if (key.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    // Resumes behind the match in text, not in out, so a value containing the key is not expanded
    // again: a to aa turns a/a into aa/aa.
    from = at + key.size();
  }
  out.append(text.substr(from));
  return out;
}

kube::Object applyImagePodSpec(const util::RestoreSection& section, kube::Object spec) {
  if (!spec.is_object()) return spec;
  RewriteContainers(section, spec, "containers");
  RewriteContainers(section, spec, "initContainers");
  return spec;
}

bool isNoRepo(std::string_view image) {
  Result<reference::Reference> ref = reference::Parse(image);
  if (!ref.ok() || ref->name.empty()) return false;
  const std::string& name = ref->name;
  size_t slash = name.find('/');
  if (slash == std::string::npos) return true;
  std::string_view first = std::string_view(name).substr(0, slash);
  // In old-registry:5000/team/web the first component holds a colon and counts as a host; library
  // in library/nginx does not.
  if (first.find_first_of(".:") != std::string_view::npos) return false;
  return first != "localhost";
}

void applyStatefulsetVolume(const util::RestoreSection& section, kube::Object& spec) {
  if (!spec.is_object()) return;
  auto templates = spec.find("volumeClaimTemplates");
  if (templates == spec.end() || !templates->is_array()) return;
  for (auto& tmpl : *templates) {
    if (!tmpl.is_object()) continue;
    auto claim = tmpl.find("spec");
    if (claim == tmpl.end() || !claim->is_object()) continue;
    auto name = claim->find("storageClassName");
    if (name == claim->end() || !name->is_string()) continue;
    std::string current = name->get<std::string>();
    for (const auto& [key, value] : section) {
      // Searches the name as changed so far: with a=b and b=c, a becomes b and then c.
      if (!key.empty() && current.find(key) != std::string::npos) current = ReplaceAll(current, key, value);
    }
    *name = std::move(current);
  }
}

}  // namespace arkvale::restore
