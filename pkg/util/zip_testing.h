// Reading and writing whole zip archives in tests (libzip), to make archives for a restore
// and to look into the archives a backup wrote.
//
// Test code only; the program's archive code is archive.h.
#ifndef ARKVALE_PKG_UTIL_ZIP_TESTING_H_
#define ARKVALE_PKG_UTIL_ZIP_TESTING_H_

#include <zip.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace arkvale::util::testing {

// Writes a zip archive holding `files` (entry name -> content).
inline void WriteZip(const std::string& path, const std::map<std::string, std::string>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& [name, content] : files) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The archive's entries, named as below its top directory, with their content; the name of
// that top directory in `*top` when `top` is not null. The manifest is left out.
inline std::map<std::string, std::string> ReadZipBelowTop(const std::string& path, std::string* top = nullptr) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << "cannot open " << path << ": " << err;
  if (z == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(z, i, 0);
    if (name == "arkvale-manifest.json") continue;
    size_t slash = name.find('/');
    EXPECT_NE(slash, std::string::npos) << name;
    if (top != nullptr) *top = name.substr(0, slash);
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out[name.substr(slash + 1)] = content;
  }
  zip_close(z);
  return out;
}

}  // namespace arkvale::util::testing

#endif  // ARKVALE_PKG_UTIL_ZIP_TESTING_H_
