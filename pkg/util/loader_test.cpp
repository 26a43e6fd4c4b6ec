/*
 * Checks the dump loader against real files in a temporary directory. Each test writes object
 * files, runs a load and compares the names in loadedObjects(), the returned error and the
 * captured log lines. Object() gives each file's object the file's own relative path as its name,
 * so the load order can be read straight from the result. That list belongs to the process and a
 * load only appends to it and reverses it, so tests that compare it must start from an empty one.
 */
#include "pkg/util/loader.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::util {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The test framework builds a new fixture for each test, so the directory and the captured log
// start fresh. loadedObjects() outlives the fixture and has to be cleared by hand. dir_ must stay
// declared before root_, which is initialised from its path.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on an empty path,
    // where remove_all and the writes would go elsewhere.
    ASSERT_FALSE(dir_.path().empty());
    loadedObjects().clear();
  }
  void TearDown() override { loadedObjects().clear(); }

  // Writes `content` at `rel` below the top directory.
  void Write(const std::string& rel, const std::string& content) { dir_.Write(rel, content); }
  // Writes an object file whose object names its own file: metadata.name = `rel`.
  void Object(const std::string& rel) {
    // The path is written into the YAML unquoted, so `rel` must read as a plain text there.
    Write(rel, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + rel + "\n");
  }

  // metadata.name of every loaded object, in order.
  static std::vector<std::string> LoadedNames() {
    std::vector<std::string> out;
    // The objects are const, and operator[] on a const JSON object requires the key to exist. Use
    // this only when every loaded object has metadata.name.
    for (const kube::Object& o : loadedObjects()) out.push_back(o["metadata"]["name"].get<std::string>());
    return out;
  }

  std::string Top() const { return root_.string(); }

  testutil::TempDir dir_{"loader-test-"};
  stdfs::path root_{dir_.path()};
  testutil::LogCapture logs_;
};

// Each directory's load ends by reversing the whole list, not just its own part. After default/
// the list is service-kubernetes, configmap-cfg, clusterrole-view. The two namespaces and the
// volume are appended, then shop/ adds three and turns everything round. storageclass-fast comes
// last, and the final reversal puts it first and restores the order of the rest.
TEST_F(LoaderTest, WorkedExampleOrder) {
  for (const char* rel :
       {"clusterrole-view.yaml", "default/configmap-cfg.yaml", "default/service-kubernetes.yaml",
        "namespace-default.yaml", "namespace-shop.yaml", "persistentvolume-pv-a.yaml", "shop/deployment-web.yaml",
        "shop/persistentvolumeclaim-data.yaml", "shop/service-web.yaml", "storageclass-fast.yaml"}) {
    Object(rel);
  }
  ASSERT_TRUE(OpenAndDecodeYaml(Top()).ok());
  EXPECT_THAT(LoadedNames(),
              ElementsAre("storageclass-fast.yaml", "default/service-kubernetes.yaml", "default/configmap-cfg.yaml",
                          "clusterrole-view.yaml", "namespace-default.yaml", "namespace-shop.yaml",
                          "persistentvolume-pv-a.yaml", "shop/deployment-web.yaml",
                          "shop/persistentvolumeclaim-data.yaml", "shop/service-web.yaml"));
  EXPECT_THAT(logs_.Lines(), IsEmpty());
}

TEST_F(LoaderTest, OrderDependsOnNamesOnly) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    std::vector<std::string> order;
  };
  // For two directories: a, p, q is reversed after b/ to q, p, a. Then c, r, s are appended and d/
  // reverses to s, r, c, a, p, q. Finally e and f are appended and the top directory's reversal
  // gives f, e, q, p, a, c, r, s. A nested directory reverses once per level, so n/m/ and n/ each
  // turn the list before the top does.
  const std::vector<Case> cases = {
      {"empty top directory", {}, {}},
      {"files only", {"a.yaml", "b.yaml"}, {"b.yaml", "a.yaml"}},
      {"one directory between files",
       {"a.yaml", "team/x.yaml", "team/y.yaml", "b.yaml"},
       {"a.yaml", "b.yaml", "team/x.yaml", "team/y.yaml"}},
      // reverse(S2), reverse(D1), reverse(S0), S1, D2
      {"two directories",
       {"a.yaml", "b/p.yaml", "b/q.yaml", "c.yaml", "d/r.yaml", "d/s.yaml", "e.yaml", "f.yaml"},
       {"f.yaml", "e.yaml", "b/q.yaml", "b/p.yaml", "a.yaml", "c.yaml", "d/r.yaml", "d/s.yaml"}},
      {"nested directories",
       {"a.yaml", "n/m/x.yaml", "n/m/y.yaml", "n/z.yaml"},
       {"n/m/y.yaml", "n/m/x.yaml", "a.yaml", "n/z.yaml"}},
      // Byte order: upper case before lower case, "-" before digits.
      {"byte order", {"b.yaml", "B.yaml", "a-1.yaml", "a1.yaml"}, {"b.yaml", "a1.yaml", "a-1.yaml", "B.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the top directory itself, not just its content, so it has to be created again before
    // the next case writes into it.
    stdfs::remove_all(root_);
    stdfs::create_directory(root_);
    loadedObjects().clear();
    for (const std::string& f : c.files) Object(f);
    ASSERT_TRUE(OpenAndDecodeYaml(Top()).ok());
    EXPECT_THAT(LoadedNames(), ElementsAreArray(c.order));
  }
}

// Only the ending counts, not the content: all five files hold valid objects. ".yaml" alone is
// just long enough. It sorts before "a.yaml" and so comes after it once reversed.
TEST_F(LoaderTest, OnlyYamlEndingsAreRead) {
  Object("a.yaml");
  Object(".yaml");
  Object("notes.txt");
  Object("upper.YAML");
  Object("short.yml");
  ASSERT_TRUE(OpenAndDecodeYaml(Top()).ok());
  EXPECT_THAT(LoadedNames(), ElementsAre("a.yaml", ".yaml"));
  // The log follows the listing's byte order, notes, short, upper, rather than the order in which
  // the files were written.
  ASSERT_EQ(logs_.Lines().size(), 3u);
  EXPECT_THAT(logs_.Lines()[0], StartsWith("E"));
  EXPECT_THAT(logs_.Lines()[0], HasSubstr("] config notes.txt is not yaml file"));
  EXPECT_THAT(logs_.Lines()[1], HasSubstr("] config short.yml is not yaml file"));
  EXPECT_THAT(logs_.Lines()[2], HasSubstr("] config upper.YAML is not yaml file"));
}

TEST_F(LoaderTest, UnreadableFileIsLoggedAndSkipped) {
  Object("a.yaml");
  // A dangling link: Lstat succeeds on the link itself and reports no directory, so the entry
  // passes the name check and fails only when it is read.
  stdfs::create_symlink(root_ / "missing", root_ / "b.yaml");
  Object("c.yaml");
  ASSERT_TRUE(OpenAndDecodeYaml(Top()).ok());
  EXPECT_THAT(LoadedNames(), ElementsAre("c.yaml", "a.yaml"));
  ASSERT_EQ(logs_.Lines().size(), 1u);
  std::string path = Top() + "/b.yaml";
  // The path appears twice, once from the loader's own text and once from the reader's error
  // inside it.
  EXPECT_THAT(logs_.Lines()[0], HasSubstr("] open file " + path + " error: open " + path + ": no such file"));
}

// Unlike an unreadable file, one that is read but cannot be decoded stops the load. The return
// comes before the reversal, and a.yaml, appended earlier, stays in the list. c.yaml may already
// be decoded by the read-ahead but is never appended.
TEST_F(LoaderTest, UndecodableFileEndsTheLoad) {
  struct Case {
    std::string what;
    std::string content;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "the file holds no object"},
      {"only a comment", "# nothing\n", "the file holds no object"},
      {"no kind", "apiVersion: v1\nmetadata:\n  name: x\n", "the object has no kind"},
      {"empty kind", "kind: \"\"\n", "the object has no kind"},
      {"kind not a text", "kind: [a]\n", "the object has no kind"},
      {"a list", "- kind: ConfigMap\n", "the document is not a mapping but a list"},
      {"a scalar", "ConfigMap\n", "the document is not a mapping but a text"},
      {"not YAML", "kind: [unclosed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(root_);
    stdfs::create_directory(root_);
    loadedObjects().clear();
    Object("a.yaml");
    Write("b.yaml", c.content);
    Object("c.yaml");
    Status status = OpenAndDecodeYaml(Top());
    EXPECT_THAT(status.message(), StartsWith("unmarshal yaml file " + Top() + "/b.yaml error: " + c.cause));
    EXPECT_THAT(LoadedNames(), ElementsAre("a.yaml")) << "no reversal after a failure, c.yaml not read";
  }
}

// Each directory level puts its own "dir not exist" in front of the error, outermost first,
// although the directories do exist.
TEST_F(LoaderTest, NestedFailuresNameEveryDirectory) {
  Object("a.yaml");
  Write("shop/bad.yaml", "kind: \"\"\n");
  EXPECT_EQ(OpenAndDecodeYaml(Top()).message(), Top() + "/shop dir not exist: unmarshal yaml file " + Top() +
                                                    "/shop/bad.yaml error: the object has no kind");

  // shop sorts before team, so its bad file would otherwise end the second load before team is
  // reached.
  stdfs::remove_all(root_ / "shop");
  Write("team/sub/bad.yaml", "");
  EXPECT_EQ(OpenAndDecodeYaml(Top()).message(), Top() + "/team dir not exist: " + Top() +
                                                    "/team/sub dir not exist: unmarshal yaml file " + Top() +
                                                    "/team/sub/bad.yaml error: the file holds no object");
}

// Loaded from a directory that is gone by the time the error is read, the files are named as
// the archive names them below its top directory.
TEST_F(LoaderTest, RelativeLoadNamesFilesBelowTheTop) {
  Object("a.yaml");
  // gone.yaml sorts before shop, so it is logged before the failure in shop ends the load. The
  // reader's error holds the full path, which the loader replaces with the relative name in both
  // places.
  stdfs::create_symlink(root_ / "missing", root_ / "gone.yaml");
  Write("shop/sub/bad.yaml", "kind: \"\"\n");
  EXPECT_EQ(OpenAndDecodeYamlRelative(Top()).message(),
            "shop dir not exist: shop/sub dir not exist: unmarshal yaml file shop/sub/bad.yaml error: the object "
            "has no kind");
  ASSERT_EQ(logs_.Lines().size(), 1u);
  EXPECT_THAT(logs_.Lines()[0], HasSubstr("] open file gone.yaml error: open gone.yaml: no such file"));

  stdfs::remove_all(root_ / "shop");
  Write("bad.yaml", "");
  // The new bad.yaml sorts before gone.yaml, so the load ends there. The trailing slash has no
  // effect on the name, since relative names are built without `dir`.
  EXPECT_EQ(OpenAndDecodeYamlRelative(Top() + "/").message(),
            "unmarshal yaml file bad.yaml error: the file holds no object");
}

TEST_F(LoaderTest, TrailingSlash) {
  Object("a.yaml");
  Object("b.yaml");
  Object("team/x.yaml");
  ASSERT_TRUE(OpenAndDecodeYaml(Top() + "/").ok());
  // The slash does not change the order: a, b, x is reversed by team/ and again by the top
  // directory, which gives a, b, x.
  EXPECT_THAT(LoadedNames(), ElementsAre("a.yaml", "b.yaml", "team/x.yaml"));

  // Child directories carry one "/", files of the directory given with "/" carry two.
  Write("team/bad.yaml", "");
  EXPECT_THAT(OpenAndDecodeYaml(Top() + "/").message(), StartsWith(Top() + "/team dir not exist: "));
  stdfs::remove_all(root_ / "team");
  Write("bad.yaml", "");
  EXPECT_THAT(OpenAndDecodeYaml(Top() + "/").message(), StartsWith("unmarshal yaml file " + Top() + "//bad.yaml "));
}

// Scalars keep the type YAML gives them: the quoted "true" stays a text, and the null note stays
// in the object as a key with a null value.
TEST_F(LoaderTest, ValuesReadAsJson) {
  Write("a.yaml",
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels:\n    quoted: \"true\"\n"
        "spec:\n  replicas: 3\n  paused: false\n  ratio: 0.5\n  note: null\n");
  ASSERT_TRUE(OpenAndDecodeYaml(Top()).ok());
  ASSERT_EQ(loadedObjects().size(), 1u);
  EXPECT_EQ(loadedObjects()[0], nlohmann::json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","labels":{"quoted":"true"}},
      "spec":{"replicas":3,"paused":false,"ratio":0.5,"note":null}})"));
  // Needed besides the comparison above, because the JSON library treats 3 and 3.0 as equal.
  EXPECT_TRUE(loadedObjects()[0]["spec"]["replicas"].is_number_integer());
}

// The read-ahead ignores a directory it cannot list. The load lists it again and returns that
// error unwrapped, since only a parent directory adds a prefix.
TEST_F(LoaderTest, ListingFailureIsReturned) {
  Status status = OpenAndDecodeYaml(Top() + "/missing");
  EXPECT_EQ(status.message(), "open " + Top() + "/missing: no such file or directory");
  EXPECT_THAT(loadedObjects(), IsEmpty());
}

// The per-file steps, as a caller that checks every file of a dump uses them: the same
// name rule, and the decoding's result or its reason without the loader's wrapping.
TEST_F(LoaderTest, PerFileStepsMatchTheLoad) {
  // "yaml" has no dot and is too short, and "a.yaml~" contains the ending but does not end in it.
  for (const auto& [name, isObject] : std::vector<std::pair<std::string, bool>>{{"a.yaml", true},
                                                                                {".yaml", true},
                                                                                {"a.YAML", false},
                                                                                {"a.yml", false},
                                                                                {"yaml", false},
                                                                                {"a.yaml~", false}}) {
    EXPECT_EQ(IsObjectFileName(name), isObject) << name;
  }

  Write("cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n  namespace: shop\n");
  Result<std::string> content = ReadObjectFile(Top() + "/cm.yaml");
  ASSERT_TRUE(content.ok()) << content.status().message();
  Result<kube::Object> object = DecodeObject(*content);
  ASSERT_TRUE(object.ok()) << object.status().message();
  EXPECT_EQ((*object)["kind"], "ConfigMap");
  EXPECT_EQ((*object)["metadata"]["namespace"], "shop");

  // These are the bare reasons; a load puts "unmarshal yaml file PATH error: " in front of them.
  EXPECT_EQ(DecodeObject("apiVersion: v1\n").status().message(), "the object has no kind");
  EXPECT_EQ(DecodeObject("").status().message(), "the file holds no object");
  // Writing a file below dir/ creates the directory. Reading a directory fails at the read, so the
  // error starts with "read", where that of a missing file starts with "open".
  Write("dir/x.yaml", "kind: A\n");
  EXPECT_THAT(ReadObjectFile(Top() + "/dir").status().message(), StartsWith("read " + Top() + "/dir: "));
}

}  // namespace
}  // namespace arkvale::util
