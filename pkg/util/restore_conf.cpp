#include "pkg/util/restore_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fs/fd.h"
#include "platform/fs/fs.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/yaml/json_error.h"
#include "platform/yaml/json_type.h"

namespace arkvale::util {
namespace {

// Reads the whole regular file at `path`, at most kMaxRestoreConfSize bytes. Opening does
// not wait for a FIFO's writer: anything but a regular file is refused before reading.
Result<std::string> ReadConfigFile(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Status::Errorf("open {}: {}", path, fs::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Errorf("stat {}: {}", path, fs::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return Status::Errorf("read {}: {}", path, fs::ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return Status::Errorf("read {}: not a regular file", path);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errorf("read {}: {}", path, fs::ErrnoText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxRestoreConfSize) {
      return Status::Errorf("read {}: larger than {}", path, fs::SizeText(kMaxRestoreConfSize));
    }
  }
  if (Status closed = fd.Close(); !closed.ok()) ARK_ERRORF("{}", fs::ErrnoText(closed.errno_value()));
  return data;
}

// Decodes the first JSON value of the input straight into a RestoreConfig, refusing any
// shape other than {section: {key: text} | null} as soon as it appears.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  RestoreConfig& config() { return config_; }
  const std::string& error() const { return error_; }

  bool null() override { return Scalar(nlohmann::json::value_t::null, nullptr); }
  bool boolean(bool) override { return Scalar(nlohmann::json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(nlohmann::json::value_t::number_integer, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nlohmann::json::value_t::number_unsigned, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(nlohmann::json::value_t::number_float, nullptr);
  }
  bool string(string_t& val) override { return Scalar(nlohmann::json::value_t::string, &val); }
  bool binary(binary_t&) override { return Scalar(nlohmann::json::value_t::binary, nullptr); }

  bool start_object(std::size_t) override {
    switch (depth_++) {
      case 0:
        return true;
      case 1:
        section_.clear();
        return true;
      default:
        return Fail(fmt::format("value of {}.{} is an object, not a text", section_name_, key_));
    }
  }
  bool end_object() override {
    if (--depth_ == 1) config_[section_name_] = std::move(section_);  // a repeated section is replaced whole
    return true;
  }
  bool start_array(std::size_t) override { return Scalar(nlohmann::json::value_t::array, nullptr); }
  bool end_array() override { return false; }  // never reached: arrays are refused at their start

  bool key(string_t& val) override {
    if (depth_ == 1) {
      section_name_ = val;
    } else {
      key_ = val;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      // "[json.exception.parse_error.101] parse error at line 1, ..." without the tag and
      // without the excerpt of the file (a registry address may carry a password).
      std::string_view what = ex.what();
      size_t tag = what.find("] ");
      error_ = yaml::WithoutInputExcerpt(tag == std::string_view::npos ? what : what.substr(tag + 2));
    }
    return false;
  }

 private:
  bool Scalar(nlohmann::json::value_t type, std::string* text) {
    switch (depth_) {
      case 0:
        if (type == nlohmann::json::value_t::null) return true;  // no configuration
        return Fail(
            fmt::format("the configuration is {}, not an object", yaml::JsonTypeName(type, yaml::TypeWords::kJson)));
      case 1:
        if (type == nlohmann::json::value_t::null) {
          config_[section_name_] = RestoreSection();
          return true;
        }
        return Fail(fmt::format("section {} is {}, not an object", section_name_,
                                yaml::JsonTypeName(type, yaml::TypeWords::kJson)));
      default:
        if (text == nullptr) {
          return Fail(fmt::format("value of {}.{} is {}, not a text", section_name_, key_,
                                  yaml::JsonTypeName(type, yaml::TypeWords::kJson)));
        }
        section_[key_] = std::move(*text);
        return true;
    }
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  RestoreConfig config_;
  RestoreSection section_;
  std::string section_name_;
  std::string key_;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

Result<RestoreConfig> OpenAndDecode(const std::string& path) {
  if (path.size() < 5 || !std::string_view(path).ends_with(".json")) {
    return Status::Errorf("config {} is not json file", path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Status::Errorf("file {} not exist: stat {}: {}", path, path, fs::ErrnoText(ENOENT));
  }
  Result<std::string> data = ReadConfigFile(path);
  if (!data.ok()) return data.status().Wrapf("error reading file: {}");
  if (data->empty()) return RestoreConfig();

  ConfigReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(*data, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {  // the parser reports through the reader; this is a guard
    return Status::Errorf("unmarshal config error: {}", yaml::WithoutInputExcerpt(e.what()));
  }
  if (!ok) return Status::Errorf("unmarshal config error: {}", reader.error());

  // An empty key would match everywhere: in every image and every storage class name.
  for (const char* name : {"ImageRepo", "StorageClass"}) {
    auto section = reader.config().find(name);
    if (section != reader.config().end() && section->second.contains("")) {
      return Status::Errorf("unmarshal config error: section {} has an empty key", name);
    }
  }
  return std::move(reader.config());
}

}  // namespace arkvale::util
