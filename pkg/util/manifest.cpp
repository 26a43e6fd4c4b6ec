/*
 * Writes an archive's manifest as JSON, parses it back, and compares a zip archive with the
 * manifest stored inside it. VerifyArchive drives the reading side: it locates the manifest, reads
 * it through ReadEntry, hands the text to ParseManifest, then hashes the other entries with Sha256
 * and sorts the differences into a Verification. DescribeFindings and ArchiveMismatch turn that
 * result into text and into an error. ManifestText is the writing side, which ManifestToJson
 * drains into one string. Two reason strings tell a manifest that does not match from one that
 * cannot be read, since both errors are kCorrupt.
 */
#include "pkg/util/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include "platform/fs/fs.h"
#include "platform/signal/signal.h"

namespace arkvale::util {

namespace {

constexpr char kMismatchReason[] = "ArchiveMismatch";
constexpr char kUnreadableReason[] = "ManifestUnreadable";

Status Unreadable(const Status& cause) {
  return Status::Error(ErrorKind::kCorrupt, kUnreadableReason,
                       fmt::format("the manifest cannot be read: {}", cause.message()));
}
constexpr std::size_t kReadBuffer = std::size_t{64} << 10;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Upper case is refused because VerifyArchive compares digests as plain strings, and Hex writes
// lower case.
bool IsHexDigest(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A zip archive open for reading; closed (never written) when the holder goes away.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads entry `index` to its end, feeding `sink`; stops after `cap` bytes. The error of a
// failing read (a CRC mismatch included).
template <typename Sink>
Status ReadEntry(zip_t* archive, zip_uint64_t index, std::uint64_t cap, Sink sink) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return Status::Error(zip_strerror(archive));
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t total = 0;
  while (true) {
    if (signals::IsInterrupted()) return signals::InterruptedError();
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return Status::Error(zip_file_strerror(file.get()));
    // A CRC can be checked only at the end of the data, so a damaged entry may already have fed
    // the sink; what the sink collected counts only once this OK is returned.
    if (n == 0) return Status();
    total += static_cast<std::uint64_t>(n);
    // Tested before the sink runs, so the sink never gets more than cap bytes: with a cap of 100,
    // an entry of 100 bytes passes and one of 101 fails.
    if (total > cap) return Status::Errorf("longer than {} bytes", cap);
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string LimitError(const std::string& zipPath, const ArchiveLimits& limits, std::string text) {
  if (std::optional<std::string> exceeded = ExceededLimit(zipPath, limits))
    return fmt::format("{} ({})", text, *exceeded);
  return text;
}

}  // namespace

namespace {

// Names need not be UTF-8; invalid bytes would make the text unreadable, so they are kept as
// they are only where valid and replaced otherwise (the paths are checked by bytes).
std::string Dump(const nlohmann::json& value, int indent) {
  // The library's default error handler would throw on invalid UTF-8. An indent of -1 gives the
  // compact form.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ManifestText::ManifestText(const Manifest& manifest) : manifest_(manifest) {
  // The document without its files; their array is written in between, as the library
  // writes an array of objects at that depth.
  const nlohmann::json doc = {
      {"format", manifest.format},        {"arkvale", manifest.arkvaleVersion}, {"created", manifest.created},
      {"server", manifest.serverVersion}, {"selection", manifest.selection},    {"kinds", manifest.kinds},
      {"files", nlohmann::json::array()},
  };
  const std::string text = Dump(doc, 1) + "\n";
  constexpr std::string_view kEmptyFiles = "\"files\": []";
  // The library sorts keys, so only "arkvale" and "created" come before "files". Quotes inside
  // their values are escaped and cannot form this pattern, and a like-named key in the selection
  // comes later, so the first match is the right one.
  const std::size_t at = text.find(kEmptyFiles);
  // The pattern is 11 characters long; cutting 10 after its start leaves '[' at the end of head_
  // and ']' at the start of tail_.
  head_ = text.substr(0, at + kEmptyFiles.size() - 1);
  tail_ = text.substr(at + kEmptyFiles.size() - 1);
}

bool ManifestText::Next(std::string* out) {
  const std::vector<ManifestFile>& files = manifest_.files;
  if (!started_) {
    started_ = true;
    out->append(head_);
    return true;
  }
  // Calls for two files give the head, file 0, file 1 and the tail, which leaves next_ at 3; from
  // then on this test ends the text and keeps files[next_] in range.
  if (next_ > files.size()) return false;
  if (next_ == files.size()) {
    if (!files.empty()) out->append("\n ");
    out->append(tail_);
    ++next_;
    return true;
  }
  const ManifestFile& f = files[next_];
  // The separator goes before each object, so the last one needs no special case. The keys follow
  // in the library's sorted order: path, sha256, size.
  out->append(next_ == 0 ? "\n" : ",\n");
  out->append("  {\n   \"path\": ").append(Dump(f.path, -1));
  out->append(",\n   \"sha256\": ").append(Dump(f.sha256, -1));
  out->append(fmt::format(",\n   \"size\": {}\n  }}", f.size));
  ++next_;
  return true;
}

std::string ManifestToJson(const Manifest& manifest) {
  std::string text;
  ManifestText writer(manifest);
  while (writer.Next(&text)) {
  }
  return text;
}

Result<Manifest> ParseManifest(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Status::Error("not JSON");
  if (!doc.is_object()) return Status::Error("not a JSON object");
  Manifest m;
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer()) return Status::Error("no format number");
  if (*format != kManifestFormat) {
    return Status::Errorf("format {} is not {} (written by a newer arkvale?)", format->dump(), kManifestFormat);
  }
  auto text_of = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end()) return Status();
    if (!it->is_string()) return Status::Errorf("\"{}\" is not a text", key);
    out = it->get<std::string>();
    return Status();
  };
  ARK_RETURN_IF_ERROR(text_of("arkvale", m.arkvaleVersion));
  ARK_RETURN_IF_ERROR(text_of("created", m.created));
  ARK_RETURN_IF_ERROR(text_of("server", m.serverVersion));
  if (auto it = doc.find("selection"); it != doc.end()) {
    if (!it->is_object()) return Status::Error("\"selection\" is not an object");
    m.selection = *it;
  }
  if (auto it = doc.find("kinds"); it != doc.end()) {
    if (!it->is_object()) return Status::Error("\"kinds\" is not an object");
    for (const auto& [kind, count] : it->items()) {
      // The parser marks an integer without a minus sign as unsigned, so -1 and 1.5 both fail
      // here, as they do for a file's size.
      if (!count.is_number_unsigned()) return Status::Errorf("the count of kind \"{}\" is not a number", kind);
      m.kinds[kind] = count.get<std::int64_t>();
    }
  }
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return Status::Error("no \"files\" list");
  std::set<std::string> seen;
  for (const nlohmann::json& f : *files) {
    const std::size_t n = m.files.size() + 1;
    if (!f.is_object()) return Status::Errorf("file {} is not an object", n);
    auto path = f.find("path");
    auto size = f.find("size");
    auto sha = f.find("sha256");
    if (path == f.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      return Status::Errorf("file {} has no path", n);
    }
    if (size == f.end() || !size->is_number_unsigned()) return Status::Errorf("file {} has no size", n);
    if (sha == f.end() || !sha->is_string() || !IsHexDigest(sha->get<std::string>())) {
      return Status::Errorf("file {} has no sha256 of 64 lower-case hex digits", n);
    }
    ManifestFile file{path->get<std::string>(), size->get<std::uint64_t>(), sha->get<std::string>()};
    // VerifyArchive maps a path to one ManifestFile; a repeated path would replace the earlier one
    // there.
    if (!seen.insert(file.path).second) return Status::Errorf("the path {} is listed twice", file.path);
    m.files.push_back(std::move(file));
  }
  return m;
}

// ok_ remembers the first failure: later updates are skipped, and the error comes out only in Hex,
// so callers need to check just there.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::Update(const void* data, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }

Result<std::string> Sha256::Hex() {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != 32) {
    return Status::Error("SHA-256 failed in OpenSSL");
  }
  // The qualifier is needed, since the member Hex hides the free function.
  return util::Hex(digest.data(), digest.size());
}

// Expects a bare name: "shop/configmap-a.yaml" would give "shop/configmap". A name with a leading
// dash has no kind.
std::string KindOfFileName(std::string_view name) {
  if (!name.ends_with(".yaml") || name.size() < 5) return "";
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return "";
  return std::string(name.substr(0, dash));
}

Result<Verification> VerifyArchive(const std::string& zipPath, const ArchiveLimits& limits) {
  int code = 0;
  ZipPtr archive(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before zip_error_fini frees the text.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Status::Errorf("open the zip file error: {}", text);
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return Status::Errorf("open the zip file error: {}", zip_strerror(archive.get()));
  zip_int64_t manifestIndex = zip_name_locate(archive.get(), std::string(kManifestName).c_str(), ZIP_FL_ENC_RAW);
  // The manifest is left out of the count: 5 entries with it make 4, and an archive holding
  // nothing else counts as empty.
  const std::uint64_t entries = static_cast<std::uint64_t>(count) - (manifestIndex >= 0 ? 1 : 0);
  if (entries > limits.maxEntries) return Status::Error(LimitError(zipPath, limits, "too many files will be unzip"));
  if (entries == 0) return Status::Error("the zipFile can not be empty");

  Verification v;
  std::map<std::string, const ManifestFile*> listed;
  Manifest manifest;
  if (manifestIndex >= 0) {
    v.hasManifest = true;
    // With maxEntries = 4 this is 65536 + 4096 = 69632 bytes; the ceiling of 1 GiB holds however
    // high the limit is set.
    const std::uint64_t cap = std::min<std::uint64_t>(
        (std::uint64_t{64} << 10) + (std::uint64_t{1} << 10) * limits.maxEntries, std::uint64_t{1} << 30);
    std::string text;
    Status read = ReadEntry(archive.get(), static_cast<zip_uint64_t>(manifestIndex), cap,
                            [&](const char* p, std::size_t n) { text.append(p, n); });
    // Passed on as it is; wrapped, an interruption would look like a corrupt manifest.
    if (signals::IsInterruptedError(read)) return read;
    if (!read.ok()) return Unreadable(read);
    Result<Manifest> parsed = ParseManifest(text);
    if (!parsed.ok()) return Unreadable(parsed.status());
    manifest = std::move(*parsed);
    // The pointers lead into manifest.files, so that vector must not change from here on.
    for (const ManifestFile& f : manifest.files) listed[f.path] = &f;
  }

  std::set<std::string> found;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (i == manifestIndex) continue;
    if (signals::IsInterrupted()) return signals::InterruptedError();
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      return Status::Errorf("open file {} in zip error:{}", i, zip_strerror(archive.get()));
    }
    const std::string name = st.name;
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (declared > limits.maxEntrySize || total > limits.maxTotalSize) {
      return Status::Error(LimitError(zipPath, limits, "the file or dir being uncompressed is too large"));
    }
    if (isPathTraversal(name)) return Status::Errorf("Cross-directory file({}) are not allowed ", name);
    total += declared;
    // An archive without a manifest still goes through the limits and the path check, but its
    // content is not read.
    if (!v.hasManifest) continue;
    auto it = listed.find(name);
    // The insert runs for listed names only and fails at a second entry of one name, which is then
    // reported as added and not hashed.
    if (it == listed.end() || !found.insert(name).second) {
      v.added.push_back(name);
      continue;
    }
    ++v.checked;
    Sha256 sha;
    std::uint64_t size = 0;
    Status read =
        ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), limits.maxEntrySize, [&](const char* p, std::size_t n) {
          sha.Update(p, n);
          size += n;
        });
    if (signals::IsInterruptedError(read)) return read;
    // A read failure is a finding, so the remaining entries are still checked; the name is in
    // found already and will not be reported missing too.
    if (!read.ok()) {
      v.changed.emplace_back(name, fmt::format("unreadable: {}", read.message()));
      continue;
    }
    Result<std::string> digest = sha.Hex();
    // This failure lies in OpenSSL and says nothing about the archive, so it ends the check.
    if (!digest.ok()) return digest.status();
    // Compares the bytes really read, not the declared size. A wrong size hides the digest
    // finding, so an entry yields one line at most.
    if (size != it->second->size) {
      v.changed.emplace_back(name, fmt::format("{} bytes, the manifest says {}", size, it->second->size));
    } else if (*digest != it->second->sha256) {
      v.changed.emplace_back(name, "content differs from the manifest's SHA-256");
    }
  }
  // Without a manifest the list is empty and whole() is true, so callers have to look at
  // hasManifest as well.
  for (const ManifestFile& f : manifest.files) {
    if (found.count(f.path) == 0) v.missing.push_back(f.path);
  }
  return v;
}

std::vector<std::string> DescribeFindings(const Verification& v, std::size_t most) {
  std::vector<std::string> lines;
  for (const auto& [name, why] : v.changed) lines.push_back(fmt::format("changed: {} ({})", name, why));
  for (const std::string& name : v.missing) lines.push_back("missing: " + name);
  for (const std::string& name : v.added) lines.push_back("added: " + name);
  // Five findings with most = 3 give three lines and "... and 2 more". Additions come last and are
  // cut first.
  if (lines.size() > most) {
    const std::size_t more = lines.size() - most;
    lines.resize(most);
    lines.push_back(fmt::format("... and {} more", more));
  }
  return lines;
}

// Does not look at whole(): a matching archive would also get an error, with three zero counts.
Status ArchiveMismatch(const std::string& archive, const Verification& v) {
  return Status::Error(ErrorKind::kCorrupt, kMismatchReason,
                       fmt::format("{} does not match its manifest: {} changed, {} missing, {} added", archive,
                                   v.changed.size(), v.missing.size(), v.added.size()));
}

bool IsArchiveMismatch(const Status& status) {
  return status.Is(ErrorKind::kCorrupt) && status.reason() == kMismatchReason;
}

bool IsManifestUnreadable(const Status& status) {
  return status.Is(ErrorKind::kCorrupt) && status.reason() == kUnreadableReason;
}

}  // namespace arkvale::util
