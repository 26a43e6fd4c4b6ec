/*
 * Converts loosely typed Kubernetes objects to and from a form checked against schemas embedded in
 * the program. On first use SchemaTable joins and parses the embedded JSON and compiles it into a
 * graph of Schema nodes, which is only read afterwards. A TypedObject is created for a kind and
 * keeps a pointer to that kind's node. ConvertToTypedObject and ToUnstructured both walk content
 * and schema together through Converter, which drops unknown object fields, checks types and
 * integer ranges, and names the failing field by its path.
 */
#include "pkg/util/helper/helper.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "pkg/util/helper/schemas_data.h"
#include "platform/yaml/json_type.h"

namespace arkvale::helper {
namespace internal {

// One node of a compiled schema. Nodes live in the process-wide SchemaTable and point at
// each other; references between named schemas are resolved when the table is built.
struct Schema {
  enum class Shape {
    kAny,     // kept as it is
    kObject,  // known properties only
    kMap,     // every member, values of `element`
    kArray,   // items of `element`
    kScalar,  // a value of one of `types`
  };
  // Single bits, so that one node can accept several types: integer or string is 2 | 1 = 3.
  enum Type : unsigned { kString = 1, kInteger = 2, kNumber = 4, kBoolean = 8 };

  // The default matters: a node that Fill leaves alone is free-form and accepts whatever it is
  // given.
  Shape shape = Shape::kAny;
  unsigned types = 0;
  bool int32 = false;  // integers must fit 32 bits
  std::map<std::string, const Schema*, std::less<>> properties;
  // Not owned; set for kMap and kArray only.
  const Schema* element = nullptr;
};

}  // namespace internal

namespace {

using internal::Schema;
using Json = kube::Object;

struct KindEntry {
  std::string api_version;
  const Schema* schema = nullptr;
};

// The compiled schemas.json. Built once, on first use; read-only afterwards.
class SchemaTable {
 public:
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static const SchemaTable& Get() {
    static const SchemaTable table;
    return table;
  }

  // An error when the embedded data is inconsistent; the tests check that it is not.
  const Status& status() const { return status_; }

  // Null for a kind the table lacks. The match is exact, including letter case, and the pointer
  // stays valid because kinds_ does not change after construction.
  const KindEntry* Find(std::string_view kind) const {
    auto it = kinds_.find(kind);
    return it == kinds_.end() ? nullptr : &it->second;
  }

 private:
  SchemaTable() {
    std::string text;
    // The pieces form one JSON document only when joined in order.
    for (std::size_t i = 0; i < internal::kSchemasJsonPieces; ++i) text += internal::kSchemasJson[i];
    // Without exceptions, malformed text yields a discarded value; that is no object, so the check
    // below turns it into an error status.
    doc_ = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc_.is_object() || !doc_["schemas"].is_object() || !doc_["kinds"].is_object()) {
      status_ = Status::Error("embedded schemas are malformed");
      return;
    }
    for (const auto& [name, schema] : doc_["schemas"].items()) Named(name);
    for (const auto& [kind, entry] : doc_["kinds"].items()) {
      const Json& ref = entry["schema"];
      const Json& version = entry["apiVersion"];
      if (!ref.is_string() || !version.is_string()) {
        status_ = Status::Errorf("embedded schemas: bad entry for kind {}", kind);
        // The bad kind stays out of kinds_, so Find returns null for it, while the remaining kinds
        // are still compiled.
        continue;
      }
      kinds_[kind] = KindEntry{version.get<std::string>(), Named(ref.get<std::string>())};
    }
    doc_ = Json();  // only the compiled nodes are kept
  }

  // The node of the named schema, compiled on first request. A reference to a schema that
  // does not exist sets the table's error and yields a free-form node.
  const Schema* Named(const std::string& name) {
    auto found = named_.find(name);
    // May be null: the name is then an alias still being resolved, and the alias branch below
    // treats that as a cycle.
    if (found != named_.end()) return found->second;
    const Json& schemas = doc_["schemas"];
    auto it = schemas.find(name);
    if (it == schemas.end()) {
      status_ = Status::Errorf("embedded schema {} is referenced but not defined", name);
      return Node(Json::object());
    }
    if (it->contains("$ref")) {  // an alias of another named schema
      named_[name] = nullptr;    // breaks a cycle of aliases
      // With aliases a -> b -> a, the inner request for a finds the null entry. So b records the
      // error and gets a free-form node, and a then resolves to that same node.
      const Schema* target = (*it)["$ref"].is_string() ? Named((*it)["$ref"].get<std::string>()) : nullptr;
      if (target == nullptr) {
        status_ = Status::Errorf("embedded schema {} is a cycle of references", name);
        target = Node(Json::object());
      }
      return named_[name] = target;
    }
    // Registered before its properties are compiled, so that recursive schemas end.
    nodes_.push_back(std::make_unique<Schema>());
    Schema* node = nodes_.back().get();
    named_[name] = node;
    Fill(node, *it);
    return node;
  }

  // Compiles a schema found inside another one. A "$ref" leads to the shared node of that name;
  // anything else gets a new node of its own.
  const Schema* Node(const Json& j) {
    if (j.is_object() && j.contains("$ref") && j["$ref"].is_string()) return Named(j["$ref"].get<std::string>());
    nodes_.push_back(std::make_unique<Schema>());
    Schema* node = nodes_.back().get();
    Fill(node, j);
    return node;
  }

  // Derives the node's shape from "type", given as one name or a list of names. Each early return
  // before a shape is set leaves the node free-form.
  void Fill(Schema* node, const Json& j) {
    if (!j.is_object()) return;
    auto type = j.find("type");
    if (type == j.end()) return;  // free-form
    std::vector<std::string> types;
    if (type->is_string()) types.push_back(type->get<std::string>());
    if (type->is_array()) {
      for (const auto& t : *type) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
    }
    if (types.size() == 1 && types[0] == "object") {
      // Declared properties win over "additionalProperties". An object schema with neither stays
      // kAny, so its members are kept unchecked.
      if (auto props = j.find("properties"); props != j.end() && props->is_object()) {
        node->shape = Schema::Shape::kObject;
        for (const auto& [name, child] : props->items()) node->properties[name] = Node(child);
      } else if (auto element = j.find("additionalProperties"); element != j.end()) {
        node->shape = Schema::Shape::kMap;
        node->element = Node(*element);
      }
      return;
    }
    if (types.size() == 1 && types[0] == "array") {
      node->shape = Schema::Shape::kArray;
      // An array without "items" gets a free-form element, so its items are copied as they are.
      node->element = Node(j.value("items", Json::object()));
      return;
    }
    for (const auto& t : types) {
      if (t == "string") node->types |= Schema::kString;
      if (t == "integer") node->types |= Schema::kInteger;
      if (t == "number") node->types |= Schema::kNumber;
      if (t == "boolean") node->types |= Schema::kBoolean;
    }
    std::string format = j.value("format", "");
    // The integer side of an int-or-string value is held to 32 bits too.
    node->int32 = format == "int32" || format == "int-or-string";
    // Type names not listed above set no bit; if none was set, the value is left unchecked.
    node->shape = node->types == 0 ? Schema::Shape::kAny : Schema::Shape::kScalar;
  }

  Json doc_;  // only while building
  Status status_;
  std::map<std::string, const Schema*, std::less<>> named_;
  // Owns the nodes. Each is allocated separately, so raw pointers to it survive the growth of this
  // vector while nested schemas are compiled.
  std::vector<std::unique_ptr<Schema>> nodes_;
  std::map<std::string, KindEntry, std::less<>> kinds_;
};

// Names what a schema accepts, for error messages. Scalar types come in a fixed order, whatever
// their order in the schema: string and integer with format int-or-string give "int32-or-string".
std::string WantedName(const Schema& s) {
  switch (s.shape) {
    case Schema::Shape::kObject:
    case Schema::Shape::kMap:
      return "object";
    case Schema::Shape::kArray:
      return "array";
    default:
      break;
  }
  std::string name;
  auto add = [&name](const char* part) { name += name.empty() ? part : std::string("-or-") + part; };
  if (s.types & Schema::kInteger) add(s.int32 ? "int32" : "int64");
  if (s.types & Schema::kNumber) add("number");
  if (s.types & Schema::kString) add("string");
  if (s.types & Schema::kBoolean) add("boolean");
  return name;
}

// Converts `in` by schema `s` into `out`. `path` is the field path of `in` (for errors); it
// is restored before returning.
class Converter {
 public:
  Status Convert(const Schema& s, const Json& in, Json* out) {
    switch (s.shape) {
      case Schema::Shape::kAny:
        *out = in;
        return Status();
      case Schema::Shape::kObject: {
        if (!in.is_object()) return Mismatch(s, in);
        *out = Json::object();
        for (const auto& [key, value] : in.items()) {
          auto field = s.properties.find(key);
          // Fields the schema does not know are dropped silently, and a null field counts as
          // absent.
          if (field == s.properties.end() || value.is_null()) continue;
          size_t mark = Push(key);
          Json converted;
          Status st = Convert(*field->second, value, &converted);
          if (!st.ok()) return st;
          path_.resize(mark);
          (*out)[key] = std::move(converted);
        }
        return Status();
      }
      case Schema::Shape::kMap: {
        if (!in.is_object()) return Mismatch(s, in);
        *out = Json::object();
        for (const auto& [key, value] : in.items()) {
          size_t mark = Push(key);
          Json converted;
          // Unlike an object's null field, a null member keeps its key and stays null.
          if (!value.is_null()) ARK_RETURN_IF_ERROR(Convert(*s.element, value, &converted));
          path_.resize(mark);
          (*out)[key] = std::move(converted);
        }
        return Status();
      }
      case Schema::Shape::kArray: {
        if (!in.is_array()) return Mismatch(s, in);
        *out = Json::array();
        for (size_t i = 0; i < in.size(); ++i) {
          size_t mark = path_.size();
          path_ += fmt::format("[{}]", i);
          Json converted;
          // A null item stays null rather than being dropped, so later items keep their positions.
          if (!in[i].is_null()) ARK_RETURN_IF_ERROR(Convert(*s.element, in[i], &converted));
          path_.resize(mark);
          out->push_back(std::move(converted));
        }
        return Status();
      }
      case Schema::Shape::kScalar:
        return Scalar(s, in, out);
    }
    return Status();
  }

 private:
  // Accepts a value only as the type it already has: the string "5" is no integer, and neither is
  // 5.0. An integer does pass where a number is wanted.
  Status Scalar(const Schema& s, const Json& in, Json* out) {
    bool fits = false;
    if (in.is_string()) fits = s.types & Schema::kString;
    if (in.is_boolean()) fits = s.types & Schema::kBoolean;
    if (in.is_number_float()) fits = s.types & Schema::kNumber;
    if (in.is_number_integer()) {
      fits = s.types & (Schema::kInteger | Schema::kNumber);
      // Checked only where the schema names integer; a plain number has no range here. For int32,
      // a replicas value of 2147483648 fails with "spec.replicas: 2147483648 is out of range for
      // int32".
      if (fits && (s.types & Schema::kInteger) && !InRange(s, in)) {
        return Status::Errorf("{}: {} is out of range for {}", Where(), in.dump(), s.int32 ? "int32" : "int64");
      }
    }
    if (!fits) return Mismatch(s, in);
    *out = in;
    return Status();
  }

  static bool InRange(const Schema& s, const Json& in) {
    // Unsigned values are compared as uint64_t, since one above the int64 maximum would not
    // survive the signed read below.
    if (in.is_number_unsigned()) {
      uint64_t v = in.get<uint64_t>();
      return v <=
             static_cast<uint64_t>(s.int32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max());
    }
    int64_t v = in.get<int64_t>();
    return !s.int32 || (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max());
  }

  Status Mismatch(const Schema& s, const Json& in) const {
    return Status::Errorf("{}: cannot convert {} to {}", Where(),
                          yaml::JsonTypeName(in.type(), yaml::TypeWords::kSchema), WantedName(s));
  }

  std::string Where() const { return path_.empty() ? "." : path_; }

  // Appends `key` to the path and returns the former length, to which the caller cuts the path
  // back. Together with the array indexes this gives paths such as "spec.containers[0].image".
  size_t Push(const std::string& key) {
    size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    return mark;
  }

  // Empty at the root. Each conversion below starts with a new Converter, so no path carries over
  // from an earlier one.
  std::string path_;
};

}  // namespace

// Gives nullopt for a kind without a schema. The node pointer handed on is owned by the static
// table, not by the TypedObject.
std::optional<TypedObject> TypedObject::New(std::string_view kind) {
  const SchemaTable& table = SchemaTable::Get();
  const KindEntry* entry = table.Find(kind);
  if (entry == nullptr) return std::nullopt;
  return TypedObject(std::string(kind), entry->api_version, entry->schema);
}

// Points into content_, so edits through it change this object, and replacing the content makes it
// invalid. Null when a map on the way is missing or of another type.
kube::Object* TypedObject::podSpec() {
  auto spec = content_.find("spec");
  if (spec == content_.end() || !spec->is_object()) return nullptr;
  if (kind_ == "Pod") return &*spec;
  // Kinds other than Pod are expected to hold it at spec.template.spec, as a Deployment does.
  auto tmpl = spec->find("template");
  if (tmpl == spec->end() || !tmpl->is_object()) return nullptr;
  auto pod = tmpl->find("spec");
  if (pod == tmpl->end() || !pod->is_object()) return nullptr;
  return &*pod;
}

Status ConvertToTypedObject(const kube::Object* source, TypedObject* target) {
  if (source == nullptr || target == nullptr) return Status::Error("convert objects should not be nil");
  ARK_RETURN_IF_ERROR(SchemaTable::Get().status());
  static const Json kEmpty = Json::object();
  // A null source converts like an empty object.
  const Json& in = source->is_null() ? kEmpty : *source;
  if (!in.is_object())
    return Status::Errorf("unsupported source type: {}", yaml::JsonTypeName(in.type(), yaml::TypeWords::kSchema));
  // Built apart from the target, which therefore keeps its former content when the conversion
  // fails.
  Json out;
  ARK_RETURN_IF_ERROR(Converter().Convert(*target->schema_, in, &out));
  target->content_ = std::move(out);
  return Status();
}

// Runs the content through the schema again, so a wrong type written through podSpec's pointer is
// reported here, and unknown or null object fields added that way are dropped.
Result<kube::Object> ToUnstructured(const TypedObject& typed) {
  Json out;
  ARK_RETURN_IF_ERROR(Converter().Convert(*typed.schema_, typed.content_, &out));
  return out;
}

}  // namespace arkvale::helper
